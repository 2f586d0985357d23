#include "map_health.h"

#include <utility>

std::string zero_map_reason(const std::string& cause)
{
    static const std::pair<const char*, const char*> reasons[] = {
        {"no classifier", "分类器未连接"},
        {"the classifier has not read its thresholds yet", "分类器启动中"},
        {"the classifier went away", "分类器已断开"},
        {"the classifier is behind", "分类器跟不上"},
        {"the classifier wrote more than a whole mask", "分类器掩码出错"},
        {"the spectral camera lost its frame", "光谱相机丢帧"},
        {"the RGB camera lost its frame", "彩色相机丢帧"},
        {"both cameras lost their frames", "两台相机丢帧"},
    };
    for (const auto& [english, chinese] : reasons)
        if (cause == english)
            return chinese;
    return cause;
}

MapHealthNote map_health_note(const MapCounts& before, const MapCounts& now, const std::string& last_cause)
{
    MapHealthNote note;
    if (now.zero_maps <= before.zero_maps)
        return note;
    const uint64_t zero = now.zero_maps - before.zero_maps;
    const uint64_t maps = now.maps - before.maps;
    note.warn = true;
    // The label is narrow: the reason, and the count of the moment below it.
    note.text = "未分类:" + zero_map_reason(last_cause) + "\n" + std::to_string(zero) + "/" + std::to_string(maps) +
                " 帧无喷阀";
    return note;
}
