// classifier_sim --img P --rgb P --mask P --mask-rgb P --bands V
//                [--mode bright|instant|scene] [--rows R,R,...] [--pieces N] [--delay-ms N]
//                [--slow-pairs N] [--slow-from N] [--hold-until FILE] [--die-after-pairs N] [--die-slowly-ms MS] [--die-holding-pair N] [--die-mid-rgb N]
//                [--late-rgb-threshold-ms MS] [--die-mid-mask N]
//                [--short-mask BYTES]
//                [--short-mask-after N] [--long-mask-pair N --long-mask-extra BYTES] [--once] [--log FILE]
//                [--log-maps] [--shared-frames] [--stale-note-pair N]
#include "classifier_protocol.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// "10,20,30": the scene mode's sensor row of each band.
static bool parse_rows(const std::string& text, std::vector<int>* rows)
{
    // Cleared first, so a repeated --rows replaces the earlier list. After a failure the pieces
    // read so far remain in it.
    rows->clear();
    size_t at = 0;
    // The bound includes the end of the text, so "10," gets one more pass with an empty piece and
    // is refused; an empty text is refused the same way.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string piece = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char* end = nullptr;
        long row = std::strtol(piece.c_str(), &end, 10);
        // end must reach the terminator, which turns down "10x" as well as text without digits.
        if (piece.empty() || *end != '\0' || row < 0)
            return false;
        rows->push_back(int(row));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return true;
}

// An unknown word leaves the mode as it was and returns false.
static bool parse_mode(const std::string& text, ClassifyMode* mode)
{
    if (text == "bright") *mode = ClassifyMode::bright;
    else if (text == "instant") *mode = ClassifyMode::instant;
    else if (text == "scene") *mode = ClassifyMode::scene;
    else return false;
    return true;
}

int main(int argc, char** argv)
{
    ClassifierOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--img") o.img_fifo = value();
        else if (arg == "--rgb") o.rgb_fifo = value();
        else if (arg == "--mask") o.mask_fifo = value();
        else if (arg == "--mask-rgb") o.mask_rgb_fifo = value();
        else if (arg == "--bands") o.bands = std::atoi(value().c_str());
        else if (arg == "--mode") {
            if (!parse_mode(value(), &o.mode)) {
                std::fprintf(stderr, "classifier_sim: --mode is bright, instant or scene\n");
                return 2;
            }
        } else if (arg == "--rows") {
            if (!parse_rows(value(), &o.sensor_rows)) {
                std::fprintf(stderr, "classifier_sim: --rows takes sensor rows like 10,20,30\n");
                return 2;
            }
        }
        else if (arg == "--pieces") o.pieces = std::atoi(value().c_str());
        else if (arg == "--delay-ms") o.delay_ms = std::atoi(value().c_str());
        else if (arg == "--slow-pairs") o.slow_pairs = std::atoi(value().c_str());
        else if (arg == "--slow-from") o.slow_from = std::atoi(value().c_str());
        else if (arg == "--hold-until") o.hold_until = value();
        else if (arg == "--die-holding-pair") o.die_holding_pair = std::atoi(value().c_str());
        else if (arg == "--die-mid-rgb") o.die_mid_rgb = std::atoi(value().c_str());
        else if (arg == "--late-rgb-threshold-ms") o.late_rgb_threshold_ms = std::atoi(value().c_str());
        else if (arg == "--die-mid-mask") o.die_mid_mask = std::atoi(value().c_str());
        else if (arg == "--log-maps") o.log_maps = true;
        else if (arg == "--short-mask-after") o.short_mask_after = std::atoi(value().c_str());
        else if (arg == "--long-mask-pair") o.long_mask_pair = std::atol(value().c_str());
        else if (arg == "--long-mask-extra") o.long_mask_extra = std::strtoul(value().c_str(), nullptr, 10);
        else if (arg == "--die-after-pairs") o.die_after_pairs = std::atoi(value().c_str());
        else if (arg == "--die-slowly-ms") o.die_slowly_ms = std::atoi(value().c_str());
        else if (arg == "--short-mask") o.short_mask_bytes = std::strtoul(value().c_str(), nullptr, 10);
        else if (arg == "--once") o.once = true;
        else if (arg == "--shared-frames") o.shared = true;
        else if (arg == "--stale-note-pair") o.stale_note_pair = std::atol(value().c_str());
        else if (arg == "--log") o.log_path = value();
        else {
            std::fprintf(stderr, "classifier_sim: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (o.img_fifo.empty() || o.rgb_fifo.empty() || o.mask_fifo.empty() || o.mask_rgb_fifo.empty()) {
        std::fprintf(stderr, "classifier_sim: the four pipe paths are needed\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return run_classifier(o);
}
