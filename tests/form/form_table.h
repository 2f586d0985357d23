#ifndef FORM_TABLE_H
#define FORM_TABLE_H

#include <QRect>
#include <QSize>

// What the operator form must hold after setupUi, one row per widget, in
// creation order (parents before children, siblings bottom to top).

enum Row_flag : unsigned {
    // Stands alone in rows with nothing special to expect. It is zero, so it adds nothing when
    // combined with other flags.
    plain = 0,
    // Each flag from here on has a bit of its own, so a row can join several with |. The row of
    // lab_mask_img_2 has centred, up_arrow and own_text: 1 + 2 + 32 = 35.
    centred = 1 << 0,  // Qt::AlignCenter
    // Used on the same three labels as centred, but kept as a separate bit because alignment and
    // cursor are separate properties.
    up_arrow = 1 << 1, // Qt::UpArrowCursor
    // Such a row has an empty text and no style sheet, so this flag is the only sign that the
    // label shows something.
    picture = 1 << 2,  // shows image/lorv.jpg
    // Marks the widgets that are disabled in their own right: groupBox_2 and the button inside it.
    // In Qt the children of a disabled parent also report themselves as disabled, yet the labels
    // in groupBox_2 are plain, so isEnabled() alone does not agree with these rows.
    disabled = 1 << 3,
    // Set on one of the two radio buttons of groupBox_9. Radio buttons with the same parent
    // exclude each other by default, so setting it on both would describe a state the form cannot
    // have.
    checked = 1 << 4,
    // The wording is left open, so these rows have nullptr as their text. Look at this flag first:
    // without it, nullptr means that there is no caption at all.
    own_text = 1 << 5, // our own caption, any non-empty Chinese text
};

// Filled by position from the braces in the table, so the order of the fields is part of the
// format: a field put in the middle shifts the values of every row. The pointers refer to string
// literals, which live as long as the program; nothing here owns memory.
struct Form_row {
    // The Qt object name. It also serves as the key that the parent field of other rows refers to,
    // so a group box must be renamed in both places.
    const char* name;
    // Names the concrete class, which matters where widgets look alike: spinbox_explosure is a
    // QDoubleSpinBox because exposure has decimals, the other spin boxes are QSpinBox.
    const char* class_name;
    // Either "Widget" for the topmost row, the name of a tab page, or the name of a group box
    // listed further up.
    const char* parent;
    // Left, top, width and height, relative to the parent and not to the window. btn_start is at
    // 10, 50 in groupBox_7, which is at 710, 160 in its page, so the button appears at 720, 210 of
    // the page.
    QRect geometry;
    // The inherited size can come from a group box: spinbox_valve has 0 here and gets the 16
    // points of groupBox_4.
    int point_size;          // 0: font inherited from the parent
    // The text exactly as set, with its spaces and closing semicolon, since a style sheet reads
    // back as the string it was given. The five connection lamps in groupBox_8 start with the same
    // yellow, which the program replaces once it knows a connection's state.
    const char* style_sheet; // "" when none is set
    // An empty string is not the same as nullptr: it belongs to a widget that can show a caption
    // but starts without one, such as lab_info. Leading spaces in a caption count, as in the three
    // before the first label of groupBox_8.
    const char* text;        // nullptr: the widget carries no caption
    // A plain unsigned and not the enum type, because joining two enumerators with | gives an
    // integer that C++ does not turn back into the enum by itself.
    unsigned flags;
    // Zero in a direction means no minimum there, which is Qt's default. label_5 limits only its
    // height, with {0, 190}; the lamps have their full 31 x 31 as minimum, so they cannot shrink.
    QSize minimum_size;
};

inline const Form_row form_rows[] = {
    {"tabWidget", "QTabWidget", "Widget", {0, 0, 1024, 768}, 0, "", nullptr, plain, {0, 0}},
    {"lab_show_welcome", "QLabel", "tab", {220, 120, 691, 81}, 36, "", nullptr, own_text, {0, 0}},
    {"btn_goto_sort", "QPushButton", "tab", {150, 340, 181, 81}, 24, "", "进入分选", plain, {0, 0}},
    {"btn_0to3", "QPushButton", "tab", {710, 340, 181, 81}, 24, "", "喷阀测试", plain, {0, 0}},
    {"groupBox_8", "QGroupBox", "tab", {220, 530, 551, 94}, 0, "", "连接状态：", plain, {0, 0}},
    {"label_2", "QLabel", "groupBox_8", {0, 32, 100, 50}, 14, "", "   上位机:", plain, {100, 50}},
    {"lab_upmachine_isconnect_2", "QLabel", "groupBox_8", {80, 40, 31, 31}, 10, "background-color: rgb(186, 189, 182);", "", plain, {31, 31}},
    {"label", "QLabel", "groupBox_8", {100, 32, 100, 50}, 14, "", "   下位机:", plain, {100, 50}},
    {"lab_lowermachine_isconnect", "QLabel", "groupBox_8", {180, 40, 31, 31}, 10, "background-color: rgb(186, 189, 182);", "", plain, {31, 31}},
    {"label_4", "QLabel", "groupBox_8", {220, 32, 100, 50}, 14, "", "PLC:", plain, {100, 50}},
    {"lab_plc_isconnect", "QLabel", "groupBox_8", {260, 40, 31, 31}, 10, "background-color: rgb(186, 189, 182);", "", plain, {31, 31}},
    {"label_6", "QLabel", "groupBox_8", {300, 30, 100, 50}, 14, "", "光谱相机:", plain, {100, 50}},
    {"lab_spec_isconnect", "QLabel", "groupBox_8", {385, 40, 31, 31}, 10, "background-color: rgb(186, 189, 182);", "", plain, {31, 31}},
    {"label_7", "QLabel", "groupBox_8", {420, 30, 100, 50}, 14, "", "彩色相机:", plain, {100, 50}},
    {"lab_rgb_isconnect", "QLabel", "groupBox_8", {505, 40, 31, 31}, 10, "background-color: rgb(186, 189, 182);", "", plain, {31, 31}},
    {"label_3", "QLabel", "tab", {20, 60, 191, 191}, 0, "", "", picture, {0, 0}},
    {"btn_0to3_2", "QPushButton", "tab", {830, 560, 121, 51}, 14, "", "重新连接", plain, {0, 0}},
    {"label_runtime", "QLabel", "tab", {800, 650, 111, 50}, 14, "", "", plain, {100, 50}},
    {"label_runtime_2", "QLabel", "tab", {920, 650, 100, 50}, 14, "", "小时", plain, {100, 50}},
    {"label_lamptime", "QLabel", "tab", {520, 650, 111, 50}, 14, "", "", plain, {100, 50}},
    {"label_runtime_4", "QLabel", "tab", {640, 650, 100, 50}, 14, "", "小时", plain, {100, 50}},
    {"label_runtime_5", "QLabel", "tab", {440, 650, 100, 50}, 14, "", "光源：", plain, {100, 50}},
    {"label_runtime_caption", "QLabel", "tab", {740, 650, 60, 50}, 14, "", "运行：", plain, {60, 50}},
    {"lab_raw_img", "QLabel", "tab_2", {310, 220, 111, 31}, 14, "color: rgb(52, 101, 164);", "光谱图像", centred | up_arrow, {0, 0}},
    {"lab_mask_img", "QLabel", "tab_2", {310, 450, 101, 31}, 14, "color: rgb(52, 101, 164);", "彩色图像", centred | up_arrow, {0, 0}},
    {"lab_show_rgb", "QLabel", "tab_2", {10, 490, 700, 175}, 0, "background-color: rgb(238, 238, 236);", "", plain, {0, 0}},
    {"lab_info", "QLabel", "tab_2", {10, 675, 700, 50}, 10, "", "", centred, {0, 0}},
    {"lab_show_img", "QLabel", "tab_2", {10, 260, 700, 175}, 0, "background-color: rgb(238, 238, 236);", "", plain, {0, 0}},
    {"groupBox_7", "QGroupBox", "tab_2", {710, 160, 301, 531}, 20, "", "               命令窗口", plain, {0, 0}},
    {"btn_start", "QPushButton", "groupBox_7", {10, 50, 130, 50}, 20, "background-color: rgb(115, 210, 22);", "开始分选", plain, {0, 0}},
    {"btn_stop", "QPushButton", "groupBox_7", {160, 50, 130, 50}, 20, "background-color: rgb(245, 121, 0);", "停止分选", plain, {0, 0}},
    {"btn_rgb_white", "QPushButton", "groupBox_7", {160, 150, 130, 50}, 20, "", "彩色白场", plain, {0, 0}},
    {"btn_rgb_black", "QPushButton", "groupBox_7", {10, 150, 130, 50}, 20, "", "彩色黑场", plain, {0, 0}},
    {"btn_white", "QPushButton", "groupBox_7", {160, 220, 130, 50}, 20, "", "光谱白场", plain, {0, 0}},
    {"btn_black", "QPushButton", "groupBox_7", {10, 220, 130, 50}, 20, "", "光谱黑场", plain, {0, 0}},
    {"btn_1to2", "QPushButton", "groupBox_7", {10, 460, 130, 50}, 20, "", "参数设置", plain, {0, 0}},
    {"btn_1to0", "QPushButton", "groupBox_7", {160, 460, 130, 50}, 20, "", "返回", plain, {0, 0}},
    {"btn_open_conveyor", "QPushButton", "groupBox_7", {10, 320, 130, 50}, 20, "", "开传送带", plain, {0, 0}},
    {"btn_close_conveyor", "QPushButton", "groupBox_7", {160, 320, 130, 50}, 20, "", "关传送带", plain, {0, 0}},
    {"btn_open_lamp", "QPushButton", "groupBox_7", {10, 390, 130, 50}, 20, "", "开启光源", plain, {0, 0}},
    {"btn_close_lamp", "QPushButton", "groupBox_7", {160, 390, 130, 50}, 20, "", "关闭光源", plain, {0, 0}},
    {"label_5", "QLabel", "tab_2", {10, 10, 191, 190}, 0, "", "", picture, {0, 190}},
    {"lab_mask_img_2", "QLabel", "tab_2", {210, 90, 741, 41}, 24, "color: rgb(52, 101, 164);", nullptr, centred | up_arrow | own_text, {0, 0}},
    {"label_title_3", "QLabel", "tab_3", {0, 0, 301, 71}, 28, "", "参数设置界面", plain, {0, 0}},
    {"btn_2to1", "QPushButton", "tab_3", {680, 500, 170, 70}, 36, "", "返回", plain, {0, 0}},
    {"btn_set", "QPushButton", "tab_3", {480, 500, 170, 70}, 20, "", "保存配置文件", plain, {0, 0}},
    {"groupBox_3", "QGroupBox", "tab_3", {10, 60, 401, 311}, 16, "", "相机参数", plain, {0, 0}},
    {"label_explosure", "QLabel", "groupBox_3", {10, 20, 131, 81}, 24, "", "曝光时间", plain, {0, 0}},
    {"spinbox_explosure", "QDoubleSpinBox", "groupBox_3", {160, 39, 120, 51}, 0, "", nullptr, plain, {0, 0}},
    {"label_MROI", "QLabel", "groupBox_3", {10, 100, 111, 81}, 24, "", "MROI", plain, {0, 0}},
    {"label_valid", "QLabel", "groupBox_3", {10, 170, 141, 81}, 24, "", "谱段索引", plain, {0, 0}},
    {"lineEdit_VALID", "QLineEdit", "groupBox_3", {160, 190, 231, 50}, 0, "", nullptr, plain, {0, 0}},
    {"lineEdit_MROI", "QLineEdit", "groupBox_3", {160, 120, 231, 51}, 0, "", nullptr, plain, {0, 0}},
    {"btn_set_camera", "QPushButton", "groupBox_3", {250, 250, 131, 51}, 15, "", "保存后请重启", plain, {0, 0}},
    {"groupBox_4", "QGroupBox", "tab_3", {10, 370, 401, 321}, 16, "", "下位机参数", plain, {0, 0}},
    {"spinbox_valve", "QSpinBox", "groupBox_4", {250, 200, 120, 41}, 0, "", nullptr, plain, {0, 0}},
    {"spinbox_delaytime", "QSpinBox", "groupBox_4", {250, 40, 120, 41}, 0, "", nullptr, plain, {0, 0}},
    {"label_encoder_2", "QLabel", "groupBox_4", {20, 190, 191, 41}, 22, "", "喷阀分频系数", plain, {0, 0}},
    {"label_encoder", "QLabel", "groupBox_4", {20, 140, 231, 41}, 24, "", "编码器分频系数", plain, {0, 0}},
    {"spinbox_encoder", "QSpinBox", "groupBox_4", {250, 140, 120, 41}, 0, "", nullptr, plain, {0, 0}},
    {"label_delaytime", "QLabel", "groupBox_4", {20, 40, 201, 41}, 24, "", "光谱延时时间", plain, {0, 0}},
    {"btn_set_lower", "QPushButton", "groupBox_4", {250, 250, 121, 51}, 26, "", "确认", plain, {0, 0}},
    {"spinbox_padding", "QSpinBox", "groupBox_4", {150, 250, 81, 41}, 0, "", nullptr, plain, {0, 0}},
    {"label_padding", "QLabel", "groupBox_4", {20, 250, 121, 41}, 20, "", "padding", plain, {0, 0}},
    {"label_delaytime_rgb", "QLabel", "groupBox_4", {20, 90, 201, 41}, 24, "", "RGB延时时间", plain, {0, 0}},
    {"spinbox_delaytime_rgb", "QSpinBox", "groupBox_4", {250, 90, 120, 41}, 0, "", nullptr, plain, {0, 0}},
    {"groupBox_5", "QGroupBox", "tab_3", {470, 40, 431, 91}, 16, "", "彩色图像显示谱段设置", plain, {0, 0}},
    {"label_R", "QLabel", "groupBox_5", {20, 50, 41, 31}, 24, "", "R", plain, {0, 0}},
    {"spinbox_R", "QSpinBox", "groupBox_5", {50, 40, 81, 41}, 0, "", nullptr, plain, {0, 0}},
    {"label_G", "QLabel", "groupBox_5", {160, 50, 41, 31}, 24, "", "G", plain, {0, 0}},
    {"spinbox_G", "QSpinBox", "groupBox_5", {190, 40, 81, 41}, 0, "", nullptr, plain, {0, 0}},
    {"label_B", "QLabel", "groupBox_5", {300, 50, 41, 31}, 24, "", "B", plain, {0, 0}},
    {"spinbox_B", "QSpinBox", "groupBox_5", {330, 40, 81, 41}, 0, "", nullptr, plain, {0, 0}},
    {"groupBox_6", "QGroupBox", "tab_3", {470, 150, 431, 151}, 16, "", "模型参数设置", plain, {0, 0}},
    {"label_threshold", "QLabel", "groupBox_6", {10, 40, 131, 41}, 24, "", "光谱阈值", plain, {0, 0}},
    {"spinbox_threshold", "QSpinBox", "groupBox_6", {150, 40, 120, 41}, 0, "", nullptr, plain, {0, 0}},
    {"btn_threshold_ok", "QPushButton", "groupBox_6", {280, 100, 101, 41}, 20, "", "确认", plain, {0, 0}},
    {"label_threshold_rgb", "QLabel", "groupBox_6", {10, 100, 131, 41}, 24, "", "彩色阈值", plain, {0, 0}},
    {"spinbox_threshold_rgb", "QSpinBox", "groupBox_6", {150, 100, 120, 41}, 0, "", nullptr, plain, {0, 0}},
    {"btn_save_enable", "QPushButton", "tab_3", {480, 330, 141, 61}, 20, "", "保存图片", plain, {0, 0}},
    {"btn_save_disenable", "QPushButton", "tab_3", {640, 330, 141, 61}, 20, "", "不保存图片", plain, {0, 0}},
    {"btn_load_calibration", "QPushButton", "tab_3", {480, 410, 130, 50}, 20, "", "加载", plain, {0, 0}},
    {"btn_capture", "QPushButton", "tab_3", {640, 410, 130, 50}, 20, "", "抓取图片", plain, {0, 0}},
    {"btn_exit", "QPushButton", "tab_3", {780, 620, 181, 81}, 24, "background-color: rgb(239, 41, 41);", "关机", plain, {0, 0}},
    {"btn_exit_2", "QPushButton", "tab_3", {570, 620, 181, 81}, 24, "background-color: rgb(245, 121, 0);", "重启", plain, {0, 0}},
    {"btn_lamp_reset", "QPushButton", "tab_3", {800, 410, 130, 50}, 20, "", "光源清零", plain, {0, 0}},
    {"btn_3to0", "QPushButton", "tab_4", {700, 440, 170, 70}, 36, "", "返回", plain, {0, 0}},
    {"groupBox", "QGroupBox", "tab_4", {80, 260, 551, 91}, 16, "", "手动喷阀测试", plain, {0, 0}},
    {"label_explosure_2", "QLabel", "groupBox", {20, 40, 71, 41}, 24, "", "通道", plain, {0, 0}},
    {"btn_send_single", "QPushButton", "groupBox", {220, 40, 101, 41}, 20, "", "测试", plain, {0, 0}},
    {"spinBox_channel", "QSpinBox", "groupBox", {100, 40, 111, 41}, 0, "", nullptr, plain, {0, 0}},
    {"btn_send_plus", "QPushButton", "groupBox", {330, 40, 41, 41}, 20, "", "+", plain, {0, 0}},
    {"btn_send_min", "QPushButton", "groupBox", {380, 40, 41, 41}, 20, "", "-", plain, {0, 0}},
    {"btn_send_single_long", "QPushButton", "groupBox", {430, 40, 101, 41}, 18, "", "连续测试", plain, {0, 0}},
    {"groupBox_2", "QGroupBox", "tab_4", {80, 390, 541, 161}, 16, "", "自动喷阀测试", disabled, {0, 0}},
    {"label_explosure_3", "QLabel", "groupBox_2", {20, 40, 221, 41}, 22, "", "所有通道1-256", plain, {0, 0}},
    {"label_valve_index", "QLabel", "groupBox_2", {170, 100, 67, 41}, 24, "", "1", plain, {0, 0}},
    {"label_explosure_4", "QLabel", "groupBox_2", {20, 100, 161, 41}, 24, "", "当前通道：", plain, {0, 0}},
    {"btn_autosend_valve", "QPushButton", "groupBox_2", {250, 40, 101, 41}, 20, "", "测试", disabled, {0, 0}},
    {"label_title_4", "QLabel", "tab_4", {90, 10, 301, 71}, 36, "", "喷阀测试界面", plain, {0, 0}},
    {"groupBox_9", "QGroupBox", "tab_4", {80, 100, 171, 111}, 16, "", "选择模式", plain, {0, 0}},
    {"radioButton_manul", "QRadioButton", "groupBox_9", {20, 40, 112, 23}, 0, "", "手动模式", checked, {0, 0}},
    {"radioButton_manul_2", "QRadioButton", "groupBox_9", {20, 80, 112, 23}, 0, "", "自动模式", plain, {0, 0}},
    {"line_password", "QLineEdit", "tab_5", {380, 80, 261, 51}, 0, "", nullptr, plain, {0, 0}},
    {"btn_1", "QPushButton", "tab_5", {380, 150, 80, 80}, 28, "", "1", plain, {0, 0}},
    {"btn_2", "QPushButton", "tab_5", {470, 150, 80, 80}, 28, "", "2", plain, {0, 0}},
    {"btn_3", "QPushButton", "tab_5", {560, 150, 80, 80}, 28, "", "3", plain, {0, 0}},
    {"btn_4", "QPushButton", "tab_5", {380, 240, 80, 80}, 28, "", "4", plain, {0, 0}},
    {"btn_5", "QPushButton", "tab_5", {470, 240, 80, 80}, 28, "", "5", plain, {0, 0}},
    {"btn_6", "QPushButton", "tab_5", {560, 240, 80, 80}, 28, "", "6", plain, {0, 0}},
    {"btn_7", "QPushButton", "tab_5", {380, 330, 80, 80}, 28, "", "7", plain, {0, 0}},
    {"btn_8", "QPushButton", "tab_5", {470, 330, 80, 80}, 28, "", "8", plain, {0, 0}},
    {"btn_9", "QPushButton", "tab_5", {560, 330, 80, 80}, 28, "", "9", plain, {0, 0}},
    {"btn_0", "QPushButton", "tab_5", {470, 420, 80, 80}, 28, "", "0", plain, {0, 0}},
    {"btn_del", "QPushButton", "tab_5", {560, 420, 80, 80}, 28, "background-color: rgb(239, 41, 41);", "<—", plain, {0, 0}},
    {"btn_ensure", "QPushButton", "tab_5", {650, 330, 80, 80}, 28, "background-color: rgb(115, 210, 22);", "确认", plain, {0, 0}},
    {"btn_clear", "QPushButton", "tab_5", {380, 420, 80, 80}, 28, "", "CLR", plain, {0, 0}},
    {"btn_back", "QPushButton", "tab_5", {650, 420, 80, 80}, 28, "", "返回", plain, {0, 0}},
};

// Pages have a table of their own because Qt puts them into a stack inside the tab widget: their
// direct parent is not tabWidget, and they have a tab title where other widgets have a caption.
struct Form_page {
    // The name that rows use as parent for widgets placed directly on the page.
    const char* name;
    // Taken letter for letter: the first two titles have a space before the number and the other
    // three do not.
    const char* title;
};

// The position is the tab index that the program switches by: index 2 is tab_3 with the settings
// and index 4 is tab_5 with the keypad, so reordering the entries would change which page an index
// means.
inline const Form_page form_pages[] = {
    {"tab", "Tab 1"}, {"tab_2", "Tab 2"}, {"tab_3", "Tab3"}, {"tab_4", "Tab4"}, {"tab_5", "Tab5"},
};

#endif
