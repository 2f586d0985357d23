#include "pair_recording.h"

#include "belt/materials.h"
#include "npz_writer.h"
#include "pair_truth.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int buffers = 3;
constexpr std::size_t rgb_bytes = belt::rgb_frame_bytes;
constexpr std::size_t map_bytes = 32768;
constexpr int spectral_lines = 256;

std::string numbers(const std::vector<int>& v)
{
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

std::string json_string(const std::string& text)
{
    std::string s = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
            s += code;
        } else {
            s += c;
        }
    }
    return s + "\"";
}

std::string pair_name(uint64_t index)
{
    char name[40];
    std::snprintf(name, sizeof name, "pair_%06llu.npz", (unsigned long long)index);
    return name;
}

}  // namespace

bool PairRecording::start(RecordingSettings settings, std::shared_ptr<const belt::Scene> scene, std::string* error)
{
    settings_ = std::move(settings);
    scene_ = std::move(scene);
    if (settings_.every < 1)
        settings_.every = 1;
    if (::mkdir(settings_.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot make the recording's directory " + settings_.dir + ": " + std::strerror(errno);
        return false;
    }
    // A directory used before keeps nothing of the earlier recording.
    if (DIR* d = ::opendir(settings_.dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "recording.json" ||
                (name.rfind("pair_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".npz") == 0))
                std::remove((settings_.dir + "/" + name).c_str());
        }
        ::closedir(d);
    }
    spectral_bytes_ = std::size_t(spectral_lines) * settings_.bands.size() * 1024 * sizeof(float);
    for (int i = 0; i < buffers; ++i) {
        auto b = std::make_unique<Buffer>();
        b->spectral.resize(spectral_bytes_);
        b->rgb.resize(rgb_bytes);
        b->map.resize(map_bytes);
        free_.push_back(std::move(b));
    }
    const std::string probe = settings_.dir + "/recording.json";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (!f || std::fputs(json().c_str(), f) < 0 || std::fclose(f) != 0) {
        *error = "cannot write " + probe;
        return false;
    }
    writer_ = std::thread([this] { write_loop(); });
    return true;
}

PairRecording::~PairRecording()
{
    if (writer_.joinable())
        finish();
}

void PairRecording::offer(const OfferedPair& pair)
{
    std::unique_ptr<Buffer> b;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!writer_.joinable() || full_ || stopping_)
            return;
        if (offered_++ % uint64_t(settings_.every) != 0)
            return;
        if (free_.empty()) {
            ++skipped_;
            return;
        }
        b = std::move(free_.back());
        free_.pop_back();
    }
    b->pair = pair;
    std::memcpy(b->spectral.data(), pair.spectral, spectral_bytes_);
    std::memcpy(b->rgb.data(), pair.rgb, rgb_bytes);
    std::memcpy(b->map.data(), pair.map, map_bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(b));
    changed_.notify_all();
}

void PairRecording::write_loop()
{
    for (;;) {
        std::unique_ptr<Buffer> b;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            if (queued_.empty())
                return;
            b = std::move(queued_.front());
            queued_.pop_front();
        }
        std::string error;
        const bool ok = full_ || write_pair(*b, &error);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ok && failure_.empty())
            failure_ = error;
        if (!ok)
            full_ = true;
        free_.push_back(std::move(b));
    }
}

bool PairRecording::write_pair(const Buffer& b, std::string* error)
{
    const PairTruth truth = pair_truth(*scene_, b.pair.rgb_first_line, b.pair.spectral_first_line);
    const std::size_t bands = settings_.bands.size();
    const std::vector<int64_t> info = {int64_t(b.pair.index),      b.pair.rgb_first_line,
                                       b.pair.spectral_first_line, settings_.threshold_spectral,
                                       settings_.threshold_rgb,    settings_.padding,
                                       int64_t(b.pair.run)};
    const std::size_t objects = truth.objects.size() / truth_object_fields;
    const std::size_t cells = truth.object_cells.size() / 3;
    const std::vector<NpyArray> arrays = {
        {"spectral", "<f4", {std::size_t(spectral_lines), bands, 1024}, b.spectral.data(), spectral_bytes_},
        {"rgb", "|u1", {1024, 4096, 3}, b.rgb.data(), rgb_bytes},
        {"map", "|u1", {map_bytes}, b.map.data(), map_bytes},
        {"truth_spectral", "|u1", {std::size_t(spectral_lines), 1024}, truth.spectral.data(), truth.spectral.size()},
        {"truth_rgb", "|u1", {1024, 4096}, truth.rgb.data(), truth.rgb.size()},
        {"foreign_cells", "|u1", {1024, 256}, truth.foreign_cells.data(), truth.foreign_cells.size()},
        {"objects", "<i8", {objects, std::size_t(truth_object_fields)}, truth.objects.data(), truth.objects.size() * 8},
        {"object_cells", "<i4", {cells, 3}, truth.object_cells.data(), truth.object_cells.size() * 4},
        {"info", "<i8", {info.size()}, info.data(), info.size() * 8},
    };
    std::size_t total = 0;
    for (const NpyArray& a : arrays)
        total += a.bytes + 256;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes_ + total > settings_.limit_bytes) {
            full_ = true;
            return true;
        }
    }
    if (!write_npz(settings_.dir + "/" + pair_name(b.pair.index), arrays, error))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += total;
    ++written_;
    indices_.push_back(b.pair.index);
    return true;
}

std::string PairRecording::json() const
{
    std::string materials;
    for (int m = 0; m < belt::material_count; ++m) {
        materials += std::string(m ? ", " : "") + "{\"code\": " + std::to_string(m) + ", \"name\": \"" +
                     belt::material_name(belt::Material(m)) + "\", \"foreign\": " +
                     (belt::is_foreign(belt::Material(m)) ? "true" : "false") + "}";
    }
    std::string pairs;
    for (std::size_t i = 0; i < indices_.size(); ++i)
        pairs += (i ? ", " : "") + std::string("\"") + pair_name(indices_[i]) + "\"";
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", settings_.line_rate);
    return "{\n  \"format\": \"sorter recording 1\",\n  \"belt\": \"" + settings_.belt +
           "\",\n  \"seed\": " + std::to_string(settings_.seed) + ",\n  \"line_rate\": " + rate +
           ",\n  \"thresholds\": {\"spectral\": " + std::to_string(settings_.threshold_spectral) +
           ", \"rgb\": " + std::to_string(settings_.threshold_rgb) + "},\n  \"padding\": " +
           std::to_string(settings_.padding) + ",\n  \"bands\": " + numbers(settings_.bands) +
           ",\n  \"sensor_rows\": " + numbers(settings_.sensor_rows) + ",\n  \"every\": " +
           std::to_string(settings_.every) + ",\n  \"model\": " + json_string(settings_.model) +
           ",\n  \"materials\": [" + materials + "],\n  \"pairs\": [" + pairs +
           "]\n}\n";
}

void PairRecording::not_sent(uint64_t index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    not_sent_.push_back(index);
}

void PairRecording::set_model(const std::string& model)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.model = model;
}

std::string PairRecording::finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (writer_.joinable())
        writer_.join();
    for (uint64_t index : not_sent_) {
        const auto at = std::find(indices_.begin(), indices_.end(), index);
        if (at == indices_.end())
            continue;
        indices_.erase(at);
        --written_;
        std::remove((settings_.dir + "/" + pair_name(index)).c_str());
    }
    const std::string path = settings_.dir + "/recording.json";
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool described = f && std::fputs(json().c_str(), f) >= 0;
    if (f && std::fclose(f) != 0)
        failure_ = "cannot write " + path;
    if (!described && failure_.empty())
        failure_ = "cannot write " + path;
    std::string s = "recorded " + std::to_string(written_) + " pairs (" + std::to_string(bytes_ >> 20) +
                    " MiB) in " + settings_.dir;
    if (full_ && failure_.empty())
        s += "; the size limit ended the recording";
    if (skipped_)
        s += "; " + std::to_string(skipped_) + " pairs skipped while the writer was behind";
    if (!failure_.empty())
        s += "; *** " + failure_ + " ***";
    return s;
}
