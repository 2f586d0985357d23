/*
 * Holds the process-wide settings and copies them to and from a ParameterRecord, one field at a
 * time. The plain numbers and strings have no lock, so they must not be applied while another
 * thread uses them.
 */
#include "parameter.h"

float file_explosure = 0;
int file_encoder = 0;
int file_delay = 0;
int file_delay_rgb = 0;
int file_valve = 0;
std::string file_mroi;
std::atomic<int> R{0};
std::atomic<int> G{0};
std::atomic<int> B{0};
std::string file_valid;
std::atomic<int> file_threshold{0};
std::atomic<int> file_threshold_rgb{0};
std::atomic<int> file_padding{0};

// Applying a record leaves both lists as they were, even when its mroi or valid text differs.
std::vector<int> mroi;
std::vector<int> valid;

ParameterRecord current_parameter_record()
{
    ParameterRecord r;
    r.explosure = file_explosure;
    r.encoder = file_encoder;
    r.delay = file_delay;
    r.delay_rgb = file_delay_rgb;
    r.valve = file_valve;
    r.mroi = file_mroi;
    // Each atomic is loaded separately, so a change made meanwhile can leave old and new values in
    // one record.
    r.r = R;
    r.g = G;
    r.b = B;
    r.valid = file_valid;
    r.threshold = file_threshold;
    r.threshold_rgb = file_threshold_rgb;
    r.padding = file_padding;
    return r;
}

void apply_parameter_record(const ParameterRecord& r)
{
    file_explosure = r.explosure;
    file_encoder = r.encoder;
    file_delay = r.delay;
    file_delay_rgb = r.delay_rgb;
    file_valve = r.valve;
    file_mroi = r.mroi;
    R = r.r;
    G = r.g;
    B = r.b;
    file_valid = r.valid;
    file_threshold = r.threshold;
    file_threshold_rgb = r.threshold_rgb;
    file_padding = r.padding;
}
