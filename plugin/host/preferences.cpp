/*
 * Runs the Preferences window: modules register under a title, and choosing a title swaps that
 * module's view into the window. Registration only records an entry; the window is built on first
 * use, and each view when its module is first selected. selectModule carries the sequence of
 * module calls, saving and removing the outgoing module before the new one is displayed. Closing
 * the window emits a signal that saves the modules whose pages exist. The built-in General module
 * follows the same protocol and keeps the home page in the user defaults.
 */
#include "plugin/host/preferences.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "plugin/host/browser.h"

namespace qvhost {

PreferencesWindow::PreferencesWindow(QWidget* parent) : QWidget(parent) {
    // Close Window and Escape close it (saving its modules, as its close box does); Quit
    // reaches the application from here as from a browser window.
    for (QKeySequence key : {QKeySequence(QKeySequence::Close), QKeySequence(Qt::Key_Escape)}) {
        auto* shortcut = new QShortcut(key, this);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
}

// The signal goes out before the base class handles the event, so modules save while their
// controls are still there and showing.
void PreferencesWindow::closeEvent(QCloseEvent* event) {
    emit closing();
    QWidget::closeEvent(event);
}

Preferences* HostPreferencesClass::sharedPreferences() { return app_.preferencesObject(); }

// General registers first, which makes it the first toolbar button and the pane shown when the
// window first opens.
HostPreferences::HostPreferences(BrowserApp& app) : app_(app), general_(std::make_unique<GeneralModule>(app)) {
    addPreferenceNamed(QStringLiteral("General"), general_.get());
}

// The panel has no parent widget, so it must be deleted here. That happens before the members go,
// so general_ and modules_ still exist meanwhile. Deletion does not pass through closeEvent and
// therefore saves nothing.
HostPreferences::~HostPreferences() { delete panel_; }

QStringList HostPreferences::titles() const {
    QStringList t;
    for (const Entry& e : modules_) t << e.title;
    return t;
}

// The first module to register a title keeps it; later ones with the same title are ignored.
// Titles have to be unique because selectModule finds modules by them.
void HostPreferences::addPreferenceNamed(const QString& title, PreferencesModule* owner) {
    for (const Entry& e : modules_)
        if (e.title == title) return;
    modules_.append(Entry{title, owner, nullptr, false});
    // Before the window exists there is no toolbar to add to; makePanel then adds the buttons for
    // all entries gathered so far.
    if (panel_) addButton(static_cast<int>(modules_.size()) - 1);
}

// Builds the window once and does not show it. Later calls return at once, so callers can use it
// freely before touching panel_, toolbar_ or stack_.
void HostPreferences::makePanel() {
    if (panel_) return;
    panel_ = new PreferencesWindow;
    panel_->setWindowTitle(QStringLiteral("Preferences"));
    panel_->setObjectName(QStringLiteral("PreferencesWindow"));
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    toolbar_ = new QToolBar(panel_);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(32, 32));
    group_ = new QActionGroup(toolbar_);
    group_->setExclusive(true);
    stack_ = new QStackedWidget(panel_);
    layout->addWidget(toolbar_);
    layout->addWidget(stack_, 1);
    for (int i = 0; i < modules_.size(); ++i) addButton(i);
    QObject::connect(panel_, &PreferencesWindow::closing, panel_, [this] { saveAll(); });
}

// The window takes the size of the pane in front: the pages behind it count for nothing.
void HostPreferences::fitToPage(QWidget* page) {
    for (int i = 0; i < stack_->count(); ++i) {
        QWidget* w = stack_->widget(i);
        w->setSizePolicy(w == page ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                         w == page ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    }
    // The sizes the layouts keep for the pages and the stack are out of date until told.
    stack_->updateGeometry();
    panel_->layout()->invalidate();
    panel_->layout()->activate();
    // The screen limit is applied last and so beats the minimum width. A hint of 400 x 300 becomes
    // 520 x 300; one of 900 x 1200 on a 1280 x 1000 available area becomes 900 x 940.
    QSize size = panel_->sizeHint().expandedTo(panel_->minimumSizeHint()).expandedTo(QSize(kMinimumWidth, 0));
    if (QScreen* screen = panel_->screen()) size = size.boundedTo(screen->availableGeometry().size() - QSize(40, 60));
    panel_->resize(size);
    // A window that changes its size stays over the middle of the browser window.
    if (panel_->isVisible()) placeOverBrowser();
}

// Opens over the middle of the browser window in front (the screen's without one).
void HostPreferences::placeOverBrowser() { centreWindowOver(panel_, app_.frontWindow()); }

// Needs makePanel to have run. The window is centred only while hidden, so one that is already
// open is brought forward without being moved by this call.
void HostPreferences::showPanel() {
    if (!panel_->isVisible()) placeOverBrowser();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void HostPreferences::addButton(int index) {
    Entry& e = modules_[index];
    QPixmap image = e.module ? e.module->imageForPreferenceNamed(e.title) : QPixmap();
    // An entry without a module or without an image still gets a button, with a standard icon.
    QIcon icon = image.isNull() ? panel_->style()->standardIcon(QStyle::SP_FileDialogDetailedView) : QIcon(image);
    QAction* a = toolbar_->addAction(icon, e.title);
    a->setCheckable(true);
    a->setObjectName(QStringLiteral("module:") + e.title);
    group_->addAction(a);
    // The lambda keeps its own copy of the title, because e refers into modules_, whose entries
    // can move when another module is added.
    QString title = e.title;
    QObject::connect(a, &QAction::triggered, panel_, [this, title] { selectModule(title); });
}

void HostPreferences::showPreferencesPanel() {
    makePanel();
    if (current_ < 0) {
        if (!modules_.isEmpty()) selectModule(modules_.front().title);  // shows the window
    } else {
        // The window may have been closed since this module was selected, so it gets the chance to
        // refresh its fields; General reads the home page again here.
        if (modules_[current_].module) modules_[current_].module->willBeDisplayed();
    }
    showPanel();
}

// Returns false for an unknown title and changes nothing. For the module already in front it only
// makes sure the window shows, without saving or removing anything. That path cannot loop: with
// current_ set, showPreferencesPanel does not call back here.
bool HostPreferences::selectModule(const QString& title) {
    int index = -1;
    for (int i = 0; i < modules_.size(); ++i)
        if (modules_[i].title == title) index = i;
    if (index < 0) return false;
    makePanel();
    if (index == current_) {
        if (!panel_->isVisible()) showPreferencesPanel();
        return true;
    }
    if (current_ >= 0 && modules_[current_].module) {
        // Saving comes before the removal notice, while the outgoing module is still the current
        // one.
        modules_[current_].module->saveChanges();
        modules_[current_].module->moduleWillBeRemoved();
    }
    Entry& e = modules_[index];
    // The page is made on first selection and kept, so returning to a module finds the same view.
    // A null page thus also means that the view was never asked for, which saveAll relies on.
    if (!e.page) {
        QWidget* view = e.module ? e.module->viewForPreferenceNamed(e.title) : nullptr;
        // A missing module or view gets a label instead, so the title can still be selected.
        if (!view) {
            auto* placeholder = new QLabel(QStringLiteral("This pane is not available."));
            placeholder->setAlignment(Qt::AlignCenter);
            placeholder->setObjectName(QStringLiteral("unavailablePane"));
            placeholder->setMinimumSize(kMinimumWidth, 120);
            view = placeholder;
        }
        // Each view sits on a page of its own, whose size policy decides whether it counts
        // for the window's size (the view's own minimum always would).
        auto* page = new QWidget;
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->setContentsMargins(0, 0, 0, 0);
        pageLayout->addWidget(view);
        e.page = page;
        stack_->addWidget(page);
    }
    current_ = index;
    // Runs after the view exists, because a module fills its controls here, and before the page
    // comes to the front, so old contents do not flash up.
    if (e.module) e.module->willBeDisplayed();
    stack_->setCurrentWidget(e.page);
    // Needed when the choice came from code and not from a click. The exclusive group unchecks the
    // previous button, and setChecked does not emit triggered, so this does not select again.
    for (QAction* a : group_->actions())
        if (a->text() == e.title) a->setChecked(true);
    panel_->setWindowTitle(e.title);
    // Sizing comes before showing, so a hidden window is centred at its final size.
    fitToPage(e.page);
    if (!panel_->isVisible()) showPanel();
    // moduleWasInstalled is called once per entry, on its first selection, when the page is
    // already in the window.
    if (!e.installed) {
        e.installed = true;
        if (e.module) e.module->moduleWasInstalled();
    }
    return true;
}

// Entries without a page were never shown, so they have no edits to save.
void HostPreferences::saveAll() {
    for (Entry& e : modules_)
        if (e.page && e.module) e.module->saveChanges();
}

// ---- General ------------------------------------------------------------------------------------
QPixmap GeneralModule::imageForPreferenceNamed(const QString&) {
    // A gear: twelve teeth around a wheel with a hole.
    QPixmap image(64, 64);
    // A new pixmap's contents are undefined until filled.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(32, 32);
    QPainterPath gear;
    for (int i = 0; i < 12; ++i) {
        QTransform t;
        t.rotate(i * 30.0);
        QPainterPath tooth;
        // Each tooth spans 17 to 29 units from the centre, so its base lies inside the wheel of
        // radius 21 and its tip within the image's half-width of 32. Twelve steps of 30 degrees
        // complete the circle.
        tooth.addRoundedRect(QRectF(-4.5, -29, 9, 12), 2, 2);
        gear = gear.united(t.map(tooth));
    }
    gear.addEllipse(QPointF(0, 0), 21, 21);
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 0), 8, 8);
    gear = gear.united(QPainterPath()).subtracted(hole);
    QLinearGradient g(0, -30, 0, 30);
    g.setColorAt(0, QColor(150, 155, 165));
    g.setColorAt(1, QColor(90, 95, 105));
    p.setPen(QPen(QColor(60, 62, 70), 1.5));
    p.setBrush(g);
    p.drawPath(gear);
    return image;
}

// Makes the view once and returns the same one afterwards. It has no parent yet; selectModule's
// page layout adopts it. The field stays empty until willBeDisplayed fills it.
QWidget* GeneralModule::viewForPreferenceNamed(const QString&) {
    if (preferencesView_) return preferencesView_;
    auto* w = new QWidget;
    auto* form = new QFormLayout(w);
    homePage_ = new QLineEdit(w);
    homePage_->setObjectName(QStringLiteral("homePageField"));
    homePage_->setPlaceholderText(QStringLiteral("about:blank"));
    form->addRow(QStringLiteral("Home page:"), homePage_);
    preferencesView_ = w;
    return w;
}

void GeneralModule::willBeDisplayed() {
    if (homePage_) homePage_->setText(app_.standardUserDefaults().objectForKey("HomePage").toString());
}

void GeneralModule::saveChanges() {
    // Without a view there is no field to read, and the stored home page must stay as it is.
    if (!homePage_) return;
    QString text = homePage_->text().trimmed();
    // A blank or all-space field removes the key instead of storing an empty string, so the home
    // page counts as unset.
    if (text.isEmpty())
        app_.standardUserDefaults().removeObject("HomePage");
    else
        app_.standardUserDefaults().setObject("HomePage", text);
    app_.standardUserDefaults().synchronize();
}

}  // namespace qvhost
