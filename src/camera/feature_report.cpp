#include "feature_report.h"

#include "threads/console.h"
#include "pv_text.h"

#include <PvGenParameter.h>

void report_feature(PvGenParameterArray* parameters, FeatureKind kind, const char* name, const char* label)
{
    const std::string head = std::string(">>> ") + label + ": ";
    const std::string failed = std::string("*** Unable to get <") + label + "> *** ";
    switch (kind) {
    case FeatureKind::integer: {
        int64_t value = 0;
        console_line(parameters->GetIntegerValue(name, value).IsOK() ? head + std::to_string(value) : failed);
        break;
    }
    case FeatureKind::real: {
        double value = 0;
        // std::to_string writes a double with six decimals: 12.5 prints as 12.500000, and a
        // positive value below 0.0000005 prints as zero.
        console_line(parameters->GetFloatValue(name, value).IsOK() ? head + std::to_string(value) : failed);
        break;
    }
    case FeatureKind::entry: {
        PvString value;
        if (parameters->GetEnumValue(name, value).IsOK())
            console_line(head + ascii(value));
        break;
    }
    }
}
