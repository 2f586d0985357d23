#include "form_table.h"
#include "ui_widget.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QStyle>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

// The widgets setupUi makes are children of top and are destroyed with it, so a pointer taken from
// ui must not outlive its Form.
struct Form {
    QWidget top;
    Ui_Widget ui;
    Form() { ui.setupUi(&top); }
};

// The caption a widget shows, whatever its kind; null for widgets without one.
QString caption_of(const QWidget* w)
{
    if (auto label = qobject_cast<const QLabel*>(w))
        return label->text();
    // This covers push buttons and radio buttons alike, as both derive from QAbstractButton.
    if (auto button = qobject_cast<const QAbstractButton*>(w))
        return button->text();
    if (auto box = qobject_cast<const QGroupBox*>(w))
        return box->title();
    if (auto edit = qobject_cast<const QLineEdit*>(w))
        return edit->text();
    // Spin boxes and tab widgets end here, so widget() accepts a row for them only if its text is
    // null or empty and own_text is not set.
    return QString();
}

// A widget as its class makes it, to tell what the form left alone.
std::unique_ptr<QWidget> pristine(const QByteArray& class_name)
{
    if (class_name == "QLabel")
        return std::make_unique<QLabel>();
    if (class_name == "QPushButton")
        return std::make_unique<QPushButton>();
    if (class_name == "QRadioButton")
        return std::make_unique<QRadioButton>();
    if (class_name == "QGroupBox")
        return std::make_unique<QGroupBox>();
    if (class_name == "QLineEdit")
        return std::make_unique<QLineEdit>();
    if (class_name == "QSpinBox")
        return std::make_unique<QSpinBox>();
    if (class_name == "QDoubleSpinBox")
        return std::make_unique<QDoubleSpinBox>();
    if (class_name == "QTabWidget")
        return std::make_unique<QTabWidget>();
    // widget() reports this null as a failure, so a row of a new class in form_rows needs a branch
    // above.
    return nullptr;
}

// One UTF-16 unit from 0x4E00 to 0x9FFF is enough. Chinese punctuation such as U+3002 lies outside
// that range and does not count, and an empty text gives false.
bool has_chinese(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF)
            return true;
    return false;
}

// The current directory belongs to the whole process. Restoring it in the destructor also covers a
// QVERIFY that fails and returns early, so the next test does not start in a deleted directory.
class Working_directory {
public:
    explicit Working_directory(const QString& path)
        : previous(QDir::currentPath()), entered(QDir::setCurrent(path)) {}
    ~Working_directory() { QDir::setCurrent(previous); }
    // A copy would set the directory back a second time, at the end of its own life.
    Working_directory(const Working_directory&) = delete;
    Working_directory& operator=(const Working_directory&) = delete;

    // Must stay declared before entered: members are initialised in this order, and the old path
    // has to be read before setCurrent replaces it.
    const QString previous;
    const bool entered;
};

// Marks every text looked up in the form's translation context.
class Marking_translator : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        // A null string tells Qt that this translator has no entry, so texts of other contexts
        // stay unmarked.
        if (qstrcmp(context, "Widget") != 0)
            return QString();
        return QLatin1Char('[') + QString::fromUtf8(source) + QLatin1Char(']');
    }
    // A QTranslator without a loaded file counts as empty, and installTranslator returns false for
    // an empty one.
    bool isEmpty() const override { return false; }
};

} // namespace

// Records the by-name connections that setupUi makes.
class Slot_probe : public QWidget {
    Q_OBJECT
public:
    QStringList calls;

public slots:
    // The slot names carry the test: connectSlotsByName looks for on_, the object name, an
    // underscore and the signal. A renamed slot still compiles but is no longer connected.
    void on_btn_1_clicked() { calls << QStringLiteral("btn_1"); }
    void on_btn_exit_2_clicked() { calls << QStringLiteral("btn_exit_2"); }
    // Takes the checked state that clicked(bool) carries; arg() writes true as 1.
    void on_radioButton_manul_2_clicked(bool on)
    {
        calls << QStringLiteral("radioButton_manul_2 %1").arg(on);
    }
};

class Test_form : public QObject {
    Q_OBJECT

    Form form;

    QWidget* find(const char* name) { return form.top.findChild<QWidget*>(QLatin1String(name)); }

private slots:
    void top_level();
    void pages_data();
    void pages();
    void widget_data();
    void widget();
    void children_in_table_order_data();
    void children_in_table_order();
    void texts_pass_through_the_widget_context();
    void own_captions_are_chinese();
    void captions_fit_their_widgets();
    void slots_connect_by_name();
    void pictures_show_the_welcome_file();
    void pictures_stay_empty_without_the_file();
};

void Test_form::top_level()
{
    QCOMPARE(form.top.objectName(), QStringLiteral("Widget"));
    QCOMPARE(form.top.windowTitle(), QStringLiteral("Widget"));
    QCOMPARE(form.top.size(), QSize(1024, 768));
    QCOMPARE(form.ui.tabWidget->currentIndex(), 0);
    QCOMPARE(form.ui.tabWidget->currentWidget(), form.ui.tab);
    // pages() visits only the indexes of form_pages, so a surplus tab would go unnoticed without
    // this count.
    QCOMPARE(form.ui.tabWidget->count(), int(std::size(form_pages)));
}

void Test_form::pages_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(std::size(form_pages)); ++i) {
        QTest::newRow(form_pages[i].name) << i;
    }
}

void Test_form::pages()
{
    QFETCH(int, index);
    const Form_page& page = form_pages[index];
    QWidget* w = form.ui.tabWidget->widget(index);
    QVERIFY(w);
    QCOMPARE(w->objectName(), QLatin1String(page.name));
    // Compares the text of the names and asks for the exact class, where a qobject_cast would let
    // a subclass pass.
    QCOMPARE(w->metaObject()->className(), "QWidget");
    QCOMPARE(form.ui.tabWidget->tabText(index), QLatin1String(page.title));
}

void Test_form::widget_data()
{
    // The row number is enough for widget() to look up its entry, and an int needs no metatype
    // declaration to pass through QFETCH.
    QTest::addColumn<int>("row");
    for (int i = 0; i < int(std::size(form_rows)); ++i) {
        QTest::newRow(form_rows[i].name) << i;
    }
}

void Test_form::widget()
{
    QFETCH(int, row);
    const Form_row& want = form_rows[row];

    // findChildren is used because findChild would return the first match and hide a second widget
    // of the same name.
    const QList<QWidget*> named = form.top.findChildren<QWidget*>(QLatin1String(want.name));
    QCOMPARE(named.size(), 1);
    QWidget* w = named.first();

    QCOMPARE(w->metaObject()->className(), want.class_name);
    QVERIFY(w->parentWidget());
    QCOMPARE(w->parentWidget()->objectName(), QLatin1String(want.parent));
    QCOMPARE(w->geometry(), want.geometry);
    QCOMPARE(w->minimumSize(), want.minimum_size);

    // A point_size of 0 stands for a widget without a font of its own. WA_SetFont tells a font set
    // on the widget from one it inherits.
    QCOMPARE(w->testAttribute(Qt::WA_SetFont), want.point_size != 0);
    if (want.point_size != 0) {
        QCOMPARE(w->font().pointSize(), want.point_size);
        QCOMPARE(w->font().family(), w->parentWidget()->font().family());
        // With the size bit masked out nothing may remain, so a form that also set a family or a
        // weight fails here.
        QCOMPARE(w->font().resolve() & ~uint(QFont::SizeResolved), 0u);
    } else {
        // Fonts pass from parent to child, so the size to expect is the parent's, which the form
        // may have set, and not that of a fresh widget.
        QCOMPARE(w->font().pointSize(), w->parentWidget()->font().pointSize());
    }

    QCOMPARE(w->styleSheet(), QString::fromUtf8(want.style_sheet));

    const QString caption = caption_of(w);
    // For own_text the wording is left open and the caption only has to be there; a row with
    // neither own_text nor text demands an empty one.
    if (want.flags & own_text)
        QVERIFY(!caption.isEmpty());
    else if (want.text)
        QCOMPARE(caption, QString::fromUtf8(want.text));
    else
        QVERIFY(caption.isEmpty());

    const std::unique_ptr<QWidget> fresh = pristine(want.class_name);
    QVERIFY2(fresh, "class missing from the test's factory");

    // The default differs by class: a line edit starts with the I-beam, not the arrow. A child
    // without a cursor of its own reports its parent's, so an up arrow on a container has to be
    // flagged on such children too.
    const Qt::CursorShape shape = want.flags & up_arrow ? Qt::UpArrowCursor : fresh->cursor().shape();
    QCOMPARE(w->cursor().shape(), shape);

    // Asked relative to the parent, so a widget inside a disabled container still counts as
    // enabled unless it was disabled itself.
    QCOMPARE(w->isEnabledTo(w->parentWidget()), !(want.flags & disabled));

    if (auto label = qobject_cast<QLabel*>(w)) {
        const Qt::Alignment alignment =
            want.flags & centred ? Qt::Alignment(Qt::AlignCenter) : qobject_cast<QLabel*>(fresh.get())->alignment();
        QCOMPARE(label->alignment(), alignment);
        QVERIFY(!label->hasScaledContents());
        // Whether a picture label has a pixmap depends on the current directory, so that is left
        // to the two tests about pictures.
        if (!(want.flags & picture))
            QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());
    } else {
        // These flags mean something for labels only; on another class they point to a mistake in
        // the table.
        QCOMPARE(want.flags & (centred | picture), 0u);
    }
    if (auto edit = qobject_cast<QLineEdit*>(w))
        QCOMPARE(edit->alignment(), qobject_cast<QLineEdit*>(fresh.get())->alignment());

    if (auto button = qobject_cast<QAbstractButton*>(w))
        QCOMPARE(button->isChecked(), bool(want.flags & checked));
    else
        QCOMPARE(want.flags & checked, 0u);

    // Ranges and values come from the settings at start-up, not from the form.
    if (qobject_cast<QAbstractSpinBox*>(w)) {
        // Reading by property name serves both spin box classes, whose values are int in one and
        // double in the other.
        for (const char* property : {"minimum", "maximum", "singleStep", "value"})
            QCOMPARE(w->property(property), fresh->property(property));
    }
}

void Test_form::children_in_table_order_data()
{
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QStringList>("children");

    QStringList parents;
    // Parents are kept once each, in order of first appearance. Rows a in P, b in Q and c in P
    // give the test rows P with a, c and Q with b.
    for (const Form_row& row : form_rows) {
        if (!parents.contains(QLatin1String(row.parent)))
            parents << QLatin1String(row.parent);
    }
    for (const QString& parent : parents) {
        QStringList children;
        for (const Form_row& row : form_rows) {
            if (parent == QLatin1String(row.parent))
                children << QLatin1String(row.name);
        }
        QTest::newRow(qPrintable(parent)) << parent << children;
    }
}

void Test_form::children_in_table_order()
{
    QFETCH(QString, parent);
    QFETCH(QStringList, children);

    // findChild searches below an object and does not return the object itself, so the top widget
    // is handled apart.
    QWidget* w = parent == form.top.objectName() ? &form.top : form.top.findChild<QWidget*>(parent);
    QVERIFY(w);
    QStringList actual;
    // children() is in stacking order, so the order of the table also settles which of two
    // overlapping siblings is drawn on top.
    for (const QObject* child : w->children()) {
        if (child->isWidgetType())
            actual << child->objectName();
    }
    QCOMPARE(actual, children);
}

void Test_form::texts_pass_through_the_widget_context()
{
    Marking_translator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    Form marked;
    // The texts were looked up while marked was built and stay as they are, so the translator can
    // go before a check returns early.
    QCoreApplication::removeTranslator(&translator);

    // Mismatches are gathered so that one run names all of them.
    QStringList wrong;
    for (const Form_row& row : form_rows) {
        const QWidget* w = marked.top.findChild<QWidget*>(QLatin1String(row.name));
        if (!w) {
            wrong << QLatin1String(row.name);
            continue;
        }
        const QString caption = caption_of(w);
        // An empty text must not be looked up at all, since the translator would turn it into a
        // visible pair of brackets.
        const bool fine = row.flags & own_text ? caption.startsWith('[') && caption.endsWith(']')
                          : !row.text || !*row.text ? caption.isEmpty()
                                                    : caption == '[' + QString::fromUtf8(row.text) + ']';
        // The style sheet is compared without brackets: looked up as a text, it would come back
        // marked and fail.
        if (!fine || w->styleSheet() != QString::fromUtf8(row.style_sheet))
            wrong << QLatin1String(row.name) + QLatin1String(": ") + caption + QLatin1String(" / ") + w->styleSheet();
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1String(", "))));

    QCOMPARE(marked.top.windowTitle(), QStringLiteral("[Widget]"));
    for (int i = 0; i < int(std::size(form_pages)); ++i)
        QCOMPARE(marked.ui.tabWidget->tabText(i), '[' + QLatin1String(form_pages[i].title) + ']');
}

void Test_form::own_captions_are_chinese()
{
    for (const QLabel* label : {form.ui.lab_show_welcome, form.ui.lab_mask_img_2}) {
        QVERIFY2(has_chinese(label->text()), qPrintable(label->objectName()));
    }
}

// Room for a caption inside its widget, in the widget's own font: a label's
// contents, a button's face less its frame, a radio button's beside its
// indicator, a group box's title bar less its indent. The ink is measured:
// a glyph's advance past the last one is no clipping.
int caption_room(const QWidget* w)
{
    if (auto label = qobject_cast<const QLabel*>(w))
        return label->contentsRect().width() - 2 * label->margin() - qMax(0, label->indent());
    if (qobject_cast<const QRadioButton*>(w))
        return w->width() - w->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) -
               w->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
    if (qobject_cast<const QPushButton*>(w))
        return w->width() - 2 * w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w);
    if (qobject_cast<const QGroupBox*>(w))
        return w->width() - 16;
    return w->width();
}

void Test_form::captions_fit_their_widgets()
{
    QStringList clipped;
    for (const Form_row& row : form_rows) {
        const QWidget* w = find(row.name);
        QVERIFY2(w, row.name);
        const QString text = caption_of(w);
        if (text.isEmpty() || qobject_cast<const QLineEdit*>(w))
            continue;
        const QFontMetrics metrics(w->font());
        int widest = 0;
        for (const QString& line : text.split('\n'))
            widest = qMax(widest, metrics.boundingRect(line).width());
        if (widest > caption_room(w))
            clipped << QString("%1 \"%2\": %3 px in %4").arg(row.name, text).arg(widest).arg(caption_room(w));
    }
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("; ")));
}

void Test_form::slots_connect_by_name()
{
    Slot_probe probe;
    Ui_Widget ui;
    ui.setupUi(&probe);

    // click() emits clicked before it returns, so calls is complete without an event loop.
    ui.btn_1->click();
    ui.btn_exit_2->click();
    ui.radioButton_manul_2->click();
    // The probe has no slot for this button, so the click must add nothing to calls.
    ui.btn_2->click();

    const QStringList expected{"btn_1", "btn_exit_2", "radioButton_manul_2 1"};
    QCOMPARE(probe.calls, expected);
}

void Test_form::pictures_show_the_welcome_file()
{
    const QString source_dir = qEnvironmentVariable("SORTER_SOURCE_DIR");
    QVERIFY2(!source_dir.isEmpty(), "SORTER_SOURCE_DIR is not set");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // QFile::copy does not create missing directories.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("image")));
    QVERIFY(QFile::copy(source_dir + QLatin1String("/image/lorv.jpg"), dir.filePath(QStringLiteral("image/lorv.jpg"))));
    const QImage picture(dir.filePath(QStringLiteral("image/lorv.jpg")));
    QVERIFY(!picture.isNull());

    // Declared after dir and so destroyed before it: the process leaves the directory before it is
    // removed.
    Working_directory cwd(dir.path());
    QVERIFY(cwd.entered);
    // Built only now, because the relative picture path is resolved while setupUi runs.
    Form shown;
    for (const QLabel* label : {shown.ui.label_3, shown.ui.label_5}) {
        const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
        QVERIFY2(!pixmap.isNull(), qPrintable(label->objectName()));
        QCOMPARE(pixmap.size(), picture.size());
        // Images of different formats do not compare equal, so both sides are brought to one
        // format first.
        QCOMPARE(pixmap.toImage().convertToFormat(QImage::Format_RGB32),
                 picture.convertToFormat(QImage::Format_RGB32));
    }
}

void Test_form::pictures_stay_empty_without_the_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Working_directory cwd(dir.path());
    QVERIFY(cwd.entered);
    QVERIFY(!QFile::exists(QStringLiteral("image/lorv.jpg")));

    Form bare;
    for (const QLabel* label : {bare.ui.label_3, bare.ui.label_5}) {
        QVERIFY2(label->pixmap(Qt::ReturnByValue).isNull(), qPrintable(label->objectName()));
        QVERIFY(label->text().isEmpty());
    }
    // A missing picture must not keep the rest of the form from being built.
    QCOMPARE(bare.ui.tabWidget->count(), int(std::size(form_pages)));
    QCOMPARE(bare.ui.tabWidget->currentIndex(), 0);
}

// Creates the QApplication before the Test_form object, whose form member already holds widgets.
QTEST_MAIN(Test_form)
#include "test_form.moc"
