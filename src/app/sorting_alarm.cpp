#include "sorting_alarm.h"

const std::vector<SortingAlarm>& sorting_alarms()
{
    static const std::vector<SortingAlarm> table = {
        {cause_lower_none, "下位机未连接", "检查下位机电源和网线，连上后自动恢复"},
        {cause_lower_gone, "下位机已断开", "检查下位机电源和网线，连上后自动恢复"},
        {cause_lower_late, "下位机跟不上", "检查下位机和网线，它重连后自动恢复"},
        {cause_both_cameras_lost, "两台相机已断开", "停止分选，检查相机电源和网线"},
        {cause_spectral_lost, "光谱相机已断开", "停止分选，检查相机电源和网线"},
        {cause_rgb_lost, "彩色相机已断开", "停止分选，检查相机电源和网线"},
        {cause_no_cameras, "相机未连接", "检查相机电源和网线，再按开始分选"},
        // No map for a second.
        {cause_no_frames, "两台相机无图像", "检查编码器和相机触发线"},
        {cause_no_spectral_frames, "光谱相机无图像", "检查光谱相机网线和触发线"},
        {cause_no_rgb_frames, "彩色相机无图像", "检查彩色相机网线和触发线"},
        {cause_classifier_holds, "分类器无应答", "检查分类器程序"},
        {cause_no_maps, "无喷阀图", "见控制台"},
        // Placed right all the same, but the encoder input is failing.
        {cause_spectral_missed_pulses, "光谱相机漏触发", "检查相机的编码器输入"},
        {cause_rgb_missed_pulses, "彩色相机漏触发", "检查相机的编码器输入"},
        {cause_both_missed_pulses, "两台相机漏触发", "检查相机的编码器输入"},
        // The exchange's causes of zero maps.
        {"no classifier", "分类器未连接", "启动分类器程序"},
        {cause_classifier_gone, "分类器已断开", "重新启动分类器程序"},
        {"the classifier has not read its thresholds yet", "分类器启动中", "请稍候"},
        {"the classifier is behind", "分类器跟不上", "检查分类器电脑的负载"},
        {"the classifier still answers a frame given up", "分类器处理作废的帧", "见控制台的相机丢帧"},
        {cause_model_over_budget, "分类模型超时", "换更快的模型或降低皮带速度"},
        {"the classifier wrote more than a whole mask", "分类器掩码出错", "检查分类器程序"},
        {"the spectral camera lost its frame", "光谱相机丢帧", "检查光谱相机网线和网卡设置"},
        {"the RGB camera lost its frame", "彩色相机丢帧", "检查彩色相机网线和网卡设置"},
        {"both cameras lost their frames", "两台相机丢帧", "检查相机网线和网卡设置"},
    };
    return table;
}

std::string link_cause(const SortingLinks& links)
{
    if (links.lower_none)
        return cause_lower_none;
    if (links.lower_gone)
        return cause_lower_gone;
    if (links.lower_late)
        return cause_lower_late;
    if (links.spectral_lost && links.rgb_lost)
        return cause_both_cameras_lost;
    if (links.spectral_lost)
        return cause_spectral_lost;
    if (links.rgb_lost)
        return cause_rgb_lost;
    return {};
}

std::string sorting_alarm_text(const std::string& cause)
{
    for (const SortingAlarm& a : sorting_alarms())
        if (a.cause == cause)
            return a.label + "：" + a.action;
    return cause + "：见控制台";
}
