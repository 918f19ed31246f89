// The browser's user defaults, bundles, string tables and nibs.

#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include "plugin/host/bundle.h"
#include "plugin/host/nib.h"
#include "plugin/host/plist_qt.h"
#include "plugin/host/user_defaults.h"
#include "support/temp_home.h"
#include "web_fixture.h"

namespace {

using namespace qvhost;

QString tempPath(const bvtest::TempDir& d) { return QString::fromStdString(d.path().string()); }

// Missing parent folders are made first, since QFile::open does not create them. A failed ASSERT
// leaves only this helper, so the calling test goes on with the failure recorded. The file closes
// when f goes out of scope, so the bytes are written out by the time the helper returns.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST(UserDefaults, DomainFileKeepsEveryValueKindAndNeverTheRegisteredDefaults) {
    bvtest::TempDir dir;
    QString path = tempPath(dir) + "/Preferences/org.test.plist";
    QDateTime when = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    {
        PlistDomain d(path);
        // "Registered" is never set explicitly, while "Shadowed" is later set to 7 over its
        // registered 1, so the pair covers both the fallback and the precedence of a set value.
        d.registerDefaults({{"Registered", true}, {"Shadowed", 1}});
        d.setBool("Flag", true);
        d.setInteger("Count", -42);
        d.setObject("Ratio", 0.375);
        d.setObject("Name", QStringLiteral("Ünïcode"));
        // The length 3 is needed because the data starts with a zero byte, where a plain C string
        // would end and leave an empty array.
        d.setObject("Bytes", QByteArray("\x00\x01\xff", 3));
        d.setObject("When", when);
        d.setObject("List", QVariantList{1, "two"});
        d.setObject("Map", QVariantMap{{"k", false}});
        d.setInteger("Shadowed", 7);
        EXPECT_TRUE(d.boolForKey("Registered"));
        EXPECT_EQ(d.integerForKey("Shadowed"), 7);
        EXPECT_FALSE(d.objectForKey("Missing").isValid());
        ASSERT_TRUE(d.synchronize());
    }
    // Nothing in the test makes the Preferences folder, so the domain has to. Comparing the whole
    // listing also fails if saving leaves a visible temporary file beside the plist.
    EXPECT_TRUE(QDir(tempPath(dir) + "/Preferences").entryList(QDir::Files) == QStringList{"org.test.plist"});
    PlistDomain again(path);
    EXPECT_TRUE(again.boolForKey("Flag"));
    EXPECT_EQ(again.integerForKey("Count"), -42);
    EXPECT_DOUBLE_EQ(again.objectForKey("Ratio").toDouble(), 0.375);
    EXPECT_EQ(again.objectForKey("Name").toString(), QStringLiteral("Ünïcode"));
    EXPECT_EQ(again.objectForKey("Bytes").toByteArray(), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(again.objectForKey("When").toDateTime(), when);
    // The list went in with an int, but its integer is expected back as a 64-bit value.
    EXPECT_EQ(again.objectForKey("List").toList(), (QVariantList{qint64(1), "two"}));
    EXPECT_EQ(again.objectForKey("Map").toMap().value("k"), QVariant(false));
    // This second domain registered nothing, so a value under this key could only have come from
    // the file.
    EXPECT_FALSE(again.persistentDomain().contains("Registered"));
    EXPECT_FALSE(again.objectForKey("Registered").isValid());
}

TEST(UserDefaults, AMalformedFileStartsEmptyAndStaysUntilTheNextSave) {
    bvtest::TempDir dir;
    QString path = tempPath(dir) + "/d.plist";
    writeFile(path, "this is not a property list");
    PlistDomain d(path);
    EXPECT_TRUE(d.persistentDomain().isEmpty());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Constructing and querying the domain must leave the unreadable text on disk as it was; only
    // synchronize() below may replace it.
    EXPECT_EQ(f.readAll(), "this is not a property list");
    f.close();
    d.setBool("A", true);
    ASSERT_TRUE(d.synchronize());
    // A fresh domain rereads the path, so this holds only if the save replaced the broken text
    // with a readable list.
    EXPECT_TRUE(PlistDomain(path).boolForKey("A"));
}

TEST(StringsTable, ParsesPairsCommentsAndEscapes) {
    // Two levels of escaping are at work: \n is a real line break in the table text, while \\n
    // reaches the parser as a backslash and an n for it to decode. Likewise \\\" arrives as \",
    // which must not end the value.
    QHash<QString, QString> t = parseStringsFile(QStringLiteral(
        "/* comment */\n\"Title\" = \"A \\\"quoted\\\" title\";\n// line comment\n"
        "\"Multi\" = \"one\\ntwo\";\n\"Bare\";\n\"Unicode\" = \"Grüße\";\n\"Broken\" = "));
    EXPECT_EQ(t.value("Title"), "A \"quoted\" title");
    EXPECT_EQ(t.value("Multi"), "one\ntwo");
    EXPECT_EQ(t.value("Bare"), "Bare");
    EXPECT_EQ(t.value("Unicode"), QStringLiteral("Grüße"));
    // The text ends before this entry has a value, so it is dropped while the entries before it
    // are kept.
    EXPECT_FALSE(t.contains("Broken"));
}

TEST(Bundle, InfoValuesResourcesAndStringTables) {
    bvtest::TempDir dir;
    QString b = tempPath(dir) + "/T.plugin";
    QVariantMap info{{"CFBundleIdentifier", "org.test.T"}, {"CFBundleVersion", "25"}, {"CFBundleExecutable", "libt.so"}};
    writeFile(b + "/Contents/Info.plist", *toXmlPlist(info));
    writeFile(b + "/Contents/Resources/blocked", "x");
    writeFile(b + "/Contents/Resources/page.html", "<html>");
    writeFile(b + "/Contents/Resources/Alert.strings", "\"Error loading\" = \"Could not load\";");
    HostBundle bundle(b);
    EXPECT_EQ(bundle.bundleIdentifier(), "org.test.T");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleVersion").toString(), "25");
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("Missing").isValid());
    EXPECT_EQ(bundle.pathForResource("blocked", ""), b + "/Contents/Resources/blocked");
    EXPECT_EQ(bundle.pathForResource("page", "html"), b + "/Contents/Resources/page.html");
    EXPECT_TRUE(bundle.pathForResource("nothing", "").isEmpty());
    // Contents/Info.plist does exist one level up, so an empty answer means that a name leading
    // out of Resources is refused, not that the file is absent.
    EXPECT_TRUE(bundle.pathForResource("../Info", "plist").isEmpty());
    // No libt.so is ever written, so the path has to come from CFBundleExecutable alone, without a
    // check that the file exists. The failing load() below relies on the same absence.
    EXPECT_EQ(bundle.executablePath(), b + "/Contents/Linux/libt.so");
    EXPECT_EQ(bundle.localizedString("Error loading", "Error loading", "Alert"), "Could not load");
    EXPECT_EQ(bundle.localizedString("Not there", "Not there", "Alert"), "Not there");
    // With no such table and an empty default, the key itself comes back.
    EXPECT_EQ(bundle.localizedString("Key only", "", "NoTable"), "Key only");
    QString error;
    EXPECT_FALSE(bundle.load(nullptr, &error));
    EXPECT_FALSE(error.isEmpty());
}

// A nib owner with outlets and actions.
class Owner : public QObject, public NibOwner {
    Q_OBJECT
public:
    QObject* nibTarget() override { return this; }
    // The result tells whether the name is known, not whether the cast worked: "titleLabel" with
    // an object of another type returns true and leaves label null.
    bool setOutlet(const QString& name, QObject* object) override {
        if (name == "titleLabel") label = qobject_cast<QLabel*>(object);
        else if (name == "itemsMenu") menu = qobject_cast<QMenu*>(object);
        else return false;
        return true;
    }
    // Both outlets must be set before this runs, so awakened checks the order of the steps as well
    // as the call.
    void awakeFromNib() override { awakened = label != nullptr && menu != nullptr; }
    // Q_INVOKABLE puts the method in the meta-object, so that it can be found at run time from the
    // "pressed:" text in the form.
    Q_INVOKABLE void pressed(QObject* sender) { senders << sender; }
    Q_INVOKABLE bool validateMenuItem(QObject* item) { return qvhost::tagOf(item) != 2; }

    QLabel* label = nullptr;
    QMenu* menu = nullptr;
    bool awakened = false;
    QList<QObject*> senders;
};

// Unlike Owner this is no NibOwner, so it checks that a plain QObject can receive an action.
class OtherTarget : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void pressed(QObject* sender) { senders << sender; }
    QList<QObject*> senders;
};

TEST(Nib, OutletsActionsTagsTargetsAndMenuValidation) {
    qvtest::application();
    bvtest::TempDir dir;
    QString path = tempPath(dir) + "/Test.ui";
    // In the form, stdset="0" marks action and tag as dynamic properties, which the widget classes
    // do not declare themselves. The button carries tag 7 and the menu items 1 and 2, so
    // validateMenuItem turns down just the second item.
    writeFile(path, R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Top</class><widget class="QWidget" name="Top">
 <widget class="QLabel" name="titleLabel"><property name="text"><string>Hello</string></property></widget>
 <widget class="QPushButton" name="button"><property name="action" stdset="0"><string>pressed:</string></property>
  <property name="tag" stdset="0"><number>7</number></property></widget>
 <widget class="QMenu" name="itemsMenu"><addaction name="one"/><addaction name="two"/></widget>
 <action name="one"><property name="text"><string>One</string></property><property name="action" stdset="0"><string>pressed:</string></property><property name="tag" stdset="0"><number>1</number></property></action>
 <action name="two"><property name="text"><string>Two</string></property><property name="action" stdset="0"><string>pressed:</string></property><property name="tag" stdset="0"><number>2</number></property></action>
</widget></ui>)");
    // Declared before top so that it is destroyed after the widgets whose actions call it.
    Owner owner;
    std::unique_ptr<QWidget> top(loadNib(path, &owner));
    ASSERT_TRUE(top);
    ASSERT_TRUE(owner.label);
    EXPECT_EQ(owner.label->text(), "Hello");
    ASSERT_TRUE(owner.menu);
    EXPECT_TRUE(owner.awakened);

    auto* button = top->findChild<QPushButton*>("button");
    EXPECT_EQ(tagOf(button), 7);
    button->click();
    ASSERT_EQ(owner.senders.size(), 1);
    EXPECT_EQ(owner.senders[0], button);

    QList<QAction*> items = owner.menu->actions();
    ASSERT_EQ(items.size(), 2);
    // Triggered before validation, while the item is still enabled, because a disabled QAction
    // ignores trigger(). The sender is the action itself, not the menu.
    items[0]->trigger();
    EXPECT_EQ(owner.senders.back(), items[0]);
    validateMenuItems(owner.menu);
    EXPECT_TRUE(items[0]->isEnabled());
    EXPECT_FALSE(items[1]->isEnabled());

    // A new target receives the action from then on (a menu item moved elsewhere).
    OtherTarget other;
    setTarget(items[0], &other);
    items[0]->trigger();
    EXPECT_EQ(other.senders.size(), 1);
    // Still the button click and the first trigger: the old target must be dropped, not joined by
    // the new one.
    EXPECT_EQ(owner.senders.size(), 2);

    EXPECT_EQ(loadNib(tempPath(dir) + "/Missing.ui", &owner), nullptr);
}

}  // namespace

#include "files_test.moc"
