#pragma once
// The browser's Preferences window: one toolbar button per registered module (by title), the
// chosen module's view below, and the module operations called as it shows, saves and
// removes them.

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

#include "plugin/host/host_api.h"

class QActionGroup;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QToolBar;

namespace qvhost {

class BrowserApp;
class GeneralModule;

class PreferencesWindow : public QWidget {
    Q_OBJECT
public:
    explicit PreferencesWindow(QWidget* parent = nullptr);
signals:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;
};

class HostPreferences : public Preferences {
public:
    explicit HostPreferences(BrowserApp& app);
    ~HostPreferences() override;

    void addPreferenceNamed(const QString& title, PreferencesModule* owner) override;
    QWidget* preferencesPanel() const override { return panel_; }
    void showPreferencesPanel() override;

    QStringList titles() const;
    // Shows the module registered under title (the window is made and shown when needed).
    bool selectModule(const QString& title);
    QString currentTitle() const { return current_ >= 0 ? modules_[current_].title : QString(); }
    // Saves the module on screen and every module whose view was made.
    void saveAll();

private:
    struct Entry {
        QString title;
        PreferencesModule* module = nullptr;
        QWidget* page = nullptr;  // in the stack; the module's view or a placeholder
        bool installed = false;
    };
    void makePanel();
    void addButton(int index);
    void fitToPage(QWidget* page);
    void placeOverBrowser();
    void showPanel();
    static constexpr int kMinimumWidth = 520;

    BrowserApp& app_;
    QList<Entry> modules_;
    QPointer<PreferencesWindow> panel_;
    QToolBar* toolbar_ = nullptr;
    QActionGroup* group_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    int current_ = -1;
    std::unique_ptr<GeneralModule> general_;
};

class HostPreferencesClass : public PreferencesClass {
public:
    explicit HostPreferencesClass(BrowserApp& app) : PreferencesClass(kNSPreferences), app_(app) {}
    Preferences* sharedPreferences() override;
    QWidget* window(Preferences& self) override { return self.preferencesPanel(); }

private:
    BrowserApp& app_;
};

// The browser's own "General" module: the home page.
class GeneralModule : public QObject, public PreferencesModule {
    Q_OBJECT
public:
    explicit GeneralModule(BrowserApp& app) : app_(app) {}
    QObject* nibTarget() override { return this; }
    QPixmap imageForPreferenceNamed(const QString& name) override;
    QWidget* viewForPreferenceNamed(const QString& name) override;
    void willBeDisplayed() override;
    void saveChanges() override;

private:
    BrowserApp& app_;
    QLineEdit* homePage_ = nullptr;
};

}  // namespace qvhost
