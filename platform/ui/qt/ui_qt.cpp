// The Qt6 Widgets backend of the interface layer: windows from the .ui files of the interface
// description (QUiLoader), controls named sig_ID, menus whose actions carry command codes,
// timers, cursors and icons from the registered resource file, alerts as real windows.

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QResource>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyleOption>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QHelpEvent>
#include <QToolTip>
#include <QTreeView>
#include <QUiLoader>
#include <QSplitter>
#include <QUrl>
#include <QWindow>
#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>

#include "platform/ui/qt/ui_qt_internal.h"
#include "platform/ui/qt/ui_qt_list.h"
#include "platform/ui/ui_backend.h"

namespace {

// Backs the ui functions with Qt widgets. Description files become widget trees; uiCreateWindow
// wraps a tree in a UiWindow, and uiFindControl wraps its named children and connects them through
// hookControl. Signals and event filters turn user input into UiEvents: window events pass through
// qtDeliver, where a result of 0 means handled, while menu commands go to the slot from
// uiCommandHandlerSlot. Windows, menus and timers sit in the shared lists below. uiInitApplication
// has to run before widgets are made, and uiOpenDescription before windows or the menu bar are
// loaded.
QApplication* app = nullptr;
// Absolute path of the folder with the .ui files. Empty means no description is open, and loading
// a window or the menu bar then fails at once.
QString descriptionFolder;
// Owns the window records, overlays included. The unique_ptr keeps a record's address fixed while
// the vector grows, so the raw UiWindow pointers handed out stay valid until uiDisposeWindow.
std::vector<std::unique_ptr<UiWindow>> windows;
bool helpTags = true;
// The bar's top-level menus in bar order. An entry turns null when Qt deletes its menu, so readers
// check it first.
std::vector<QPointer<QMenu>> barMenus;
// One record for each wrapped QMenu. qtWrapMenu searches here first, so the same QMenu keeps the
// same UiMenu pointer.
std::vector<std::unique_ptr<UiMenu>> menuRecords;
QPointer<QWidget> menuBarSource;  // the loaded "MainMenu" window that owns the bar's menus
std::map<int, QTimer*> timers;
// Ids only count up, so the id of a removed timer is not given to a later one.
int nextTimerID = 1;
// True only while uiRunEventLoop is inside exec. uiRunAlert and uiDismissAlertsBeforeLoop use it
// to recognise a quit that came before the loop.
bool loopRunning = false;
// Set again in uiInitApplication. uiModifierKeys compares against it, because Qt's keyboard state
// may be asked only on the interface thread.
std::thread::id mainThreadID = std::this_thread::get_id();
// The cursor id last set. It starts at -1 so that even a first request for 0 differs from it and
// takes effect.
int currentCursor = -1;

// The object name a control carries in the description: signature rbtn with ID 3 gives "rbtn_3".
QString ctlName(uint32_t sig, int id) { return QString::fromStdString(fourCCText(sig)) + "_" + QString::number(id); }

// Text crosses this interface as UTF-8. The length is passed along, so a null byte inside does not
// cut the text short.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }
std::string ss(const QString& s) { return s.toUtf8().toStdString(); }
// Button and menu texts: "&" marks a keyboard mnemonic in Qt, so a literal one is doubled.
QString mnemonicSafe(const std::string& s) { return qs(s).replace("&", "&&"); }
// Undoes mnemonicSafe: "Cut && Paste" reads back as "Cut & Paste". A single "&" that marks a
// mnemonic in the description stays in the result.
std::string plainText(const QString& s) { return ss(QString(s).replace("&&", "&")); }

// An action's command code, or 0 if it has none. The property wins over the object name; a null
// action is allowed, so callers can pass a failed lookup straight in.
uint32_t actionCommand(const QAction* a)
{
    if (!a) return 0;
    QVariant v = a->property("bvCommand");
    if (v.isValid()) return v.toUInt();
    QString n = a->objectName();
    // Four characters of prefix and exactly four of code: "cmd_quit" yields the code of "quit",
    // while the nine characters of "cmd_about" yield 0.
    if (n.startsWith("cmd_") && n.size() == 8) return fourCCFromText(ss(n.mid(4)));
    return 0;
}

// Every action of every menu we know (menu bar, popups, submenus).
void collectActions(QMenu* m, std::vector<QAction*>& out)
{
    // Null is expected here, since entries of barMenus can outlive their menu.
    if (!m) return;
    for (QAction* a : m->actions()) {
        out.push_back(a);
        // The action that opens a submenu is listed itself, ahead of the actions inside the
        // submenu.
        if (a->menu()) collectActions(a->menu(), out);
    }
}
// Built anew on each call, so items added since are seen. Bar menus come first, which decides the
// winner where a caller takes the first match for a command. A bar menu that also has a record can
// be walked twice.
std::vector<QAction*> allActions()
{
    std::vector<QAction*> out;
    for (auto& m : barMenus) collectActions(m, out);
    // Free menus and popup buttons' menus (parented to their button); submenus come through
    // the menus that hold them.
    for (auto& r : menuRecords)
        if (r->menu && !qobject_cast<QMenu*>(r->menu->parent())) collectActions(r->menu, out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Drawing

QColor qcolor(UiColor c, float alpha) { return QColor::fromRgbF(c.red / 65535.0f, c.green / 65535.0f, c.blue / 65535.0f, alpha); }

// Draws through a borrowed QPainter, which has to outlive it; both exist for a single draw call.
// Colour, alpha and pen position are kept here and reach the painter only as something is drawn.
class QtContext : public UiContext {
public:
    explicit QtContext(QPainter& p) : p_(p) {}
    void setForeColor(UiColor c) override { color_ = c; }
    void setAlpha(float a) override { alpha_ = a; }
    void fillRect(const UiRect& r) override { p_.fillRect(QRect(r.left, r.top, r.width(), r.height()), qcolor(color_, alpha_)); }
    void frameRect(const UiRect& r) override
    {
        p_.setPen(qcolor(color_, alpha_));
        p_.setBrush(Qt::NoBrush);
        // A one-pixel pen paints one column and one row beyond the size given to drawRect. Taking
        // 1 off keeps the frame inside: a width of 10 is drawn as 9 and covers exactly 10 columns.
        p_.drawRect(QRect(r.left, r.top, r.width() - 1, r.height() - 1));
    }
    void moveTo(int h, int v) override { pen_ = QPoint(h, v); }
    void lineTo(int h, int v) override
    {
        p_.setPen(qcolor(color_, alpha_));
        p_.drawLine(pen_, QPoint(h, v));
        // The pen moves to the end of the line, so successive calls draw a connected path.
        pen_ = QPoint(h, v);
    }
    // The point is the left end of the text's baseline, not its top left corner. Size and weight
    // are set on each call, so what an earlier text left on the painter does not matter; the
    // family is the painter's own.
    void drawText(int h, int v, const std::string& text, int pointSize, bool bold) override
    {
        QFont f = p_.font();
        f.setPointSize(pointSize);
        f.setBold(bold);
        p_.setFont(f);
        p_.setPen(qcolor(color_, alpha_));
        p_.drawText(QPoint(h, v), qs(text));
    }
    // Builds the same font as drawText but leaves the painter's font alone, so measuring has no
    // side effect.
    int textWidth(const std::string& text, int pointSize, bool bold) override
    {
        QFont f = p_.font();
        f.setPointSize(pointSize);
        f.setBold(bold);
        return QFontMetrics(f).horizontalAdvance(qs(text));
    }
    void drawImage(UiImage* img, const UiRect& s, const UiRect& d, const UiColor* blend) override
    {
        if (!img) return;
        double op = p_.opacity();
        // The blend colour counts only as a strength: the mean of its channels scales the opacity.
        // Full white leaves the image as it is, and a pure full red draws it at one third.
        if (blend) p_.setOpacity(op * (blend->red + blend->green + blend->blue) / (3.0 * 65535.0));
        p_.drawImage(QRect(d.left, d.top, d.width(), d.height()), img->image, QRect(s.left, s.top, s.width(), s.height()));
        // Put back, so that the strength of one image does not carry over to what is drawn next.
        p_.setOpacity(op);
    }
    // Reads the file on each call and stretches the picture to the rectangle. A file that cannot
    // be read as an image gives -1 and draws nothing.
    int drawPNG(const std::string& path, const UiRect& r) override
    {
        QImage im(qs(path));
        if (im.isNull()) return -1;
        p_.setRenderHint(QPainter::SmoothPixmapTransform);
        p_.drawImage(QRect(r.left, r.top, r.width(), r.height()), im);
        return 0;
    }
    void drawFocusRing(const UiRect& r) override
    {
        QPen pen(QApplication::palette().highlight().color(), 3);
        p_.setPen(pen);
        p_.setBrush(Qt::NoBrush);
        // The pen is 3 wide and centred on its path, so insetting by 1.5 puts the ring's outer
        // edge on the rectangle. Taking 3 off each dimension covers both sides.
        p_.drawRoundedRect(QRectF(r.left + 1.5, r.top + 1.5, r.width() - 3, r.height() - 3), 3, 3);
    }
    void clear() override
    {
        auto mode = p_.compositionMode();
        // Source mode replaces pixels together with their alpha. In the usual mode, painting with
        // transparent would change nothing.
        p_.setCompositionMode(QPainter::CompositionMode_Source);
        p_.fillRect(p_.window(), Qt::transparent);
        p_.setCompositionMode(mode);
    }
private:
    QPainter& p_;
    UiColor color_;
    float alpha_ = 1;
    QPoint pen_;
};

// ---------------------------------------------------------------------------------------------
// Event filters

// A secondary window (not the main window, not a splash or drag picture) of the description.
UiWindow* secondaryWindow(QWidget* top)
{
    // Dialogs that Qt or this backend opens have no record, so qtWindowOf gives null for them and
    // they do not count as secondary windows.
    UiWindow* w = qtWindowOf(top);
    return w && !w->overlay && !qobject_cast<QMainWindow*>(top) ? w : nullptr;
}

// On each window's top-level widget: close, resize, mouse downs and Escape.
class WindowFilter : public QObject {
public:
    explicit WindowFilter(UiWindow* w) : w_(w) {}
    bool eventFilter(QObject* o, QEvent* ev) override
    {
        // Only events of the top-level widget itself count; others are passed on untouched.
        if (o != w_->widget) return false;
        switch (ev->type()) {
        case QEvent::Close: {
            UiEvent e;
            e.kind = UiEventKind::windowClose;
            e.window = w_;
            // A result of 0 means the handler took the close over, so the window stays. Otherwise
            // Qt hides the widget, which is not deleted because uiCreateWindow turned off deletion
            // on close.
            if (qtDeliver(w_, e) == 0) {
                ev->ignore();  // the handler keeps the window open
                return true;
            }
            return false;
        }
        case QEvent::Resize: {
            QSize s = static_cast<QResizeEvent*>(ev)->size();
            QSize old = w_->lastSize;
            // Stored before the event goes out, so that a handler which resizes the window again
            // is measured from the new size and not the old one.
            w_->lastSize = s;
            if (old.isValid() && old != s) {
                UiEvent e;
                e.kind = UiEventKind::windowBoundsChanging;
                e.window = w_;
                // The change, not the new size: going from 400 by 300 to 420 by 290 reports 20 and
                // -10.
                e.dw = s.width() - old.width();
                e.dh = s.height() - old.height();
                qtDeliver(w_, e);
            }
            return false;
        }
        case QEvent::KeyPress: {
            // Escape that no control of the window used (an edit in a list ends with it) closes
            // a secondary window, as its close box does.
            auto* ke = static_cast<QKeyEvent*>(ev);
            // The keypad flag is ignored, but Escape together with Shift, Control or another
            // modifier is left alone.
            if (ke->key() != Qt::Key_Escape || (ke->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier ||
                !secondaryWindow(w_->widget))
                return false;
            // close() sends a Close event back through this filter, so the window's handler can
            // still refuse.
            w_->widget->close();
            return true;
        }
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(ev);
            UiEvent e;
            e.kind = UiEventKind::mouseDown;
            e.window = w_;
            // Coordinates are relative to the window's content area, the same system ControlFilter
            // and uiControlBounds use.
            e.where = {int(me->position().x()), int(me->position().y())};
            e.modifiers = qtModifiers(me->modifiers());
            e.clickCount = 1;
            // Handled presses stop here; others go on to the widget.
            return qtDeliver(w_, e) == 0;
        }
        default: return false;
        }
    }

private:
    // The record owns this filter in turn: uiDisposeWindow takes the filter off the widget and
    // deletes it before the record goes.
    UiWindow* w_;
};

// On user panes, links and list viewports: painting and mouse downs.
class ControlFilter : public QObject {
public:
    explicit ControlFilter(UiControl* c) : c_(c) {}
    bool eventFilter(QObject* o, QEvent* ev) override
    {
        QWidget* w = qobject_cast<QWidget*>(o);
        if (!w) return false;
        // Applies only when the owner has set a draw handler and only to the control's own widget,
        // so a list's viewport keeps its normal painting. Returning true afterwards replaces the
        // widget's own drawing entirely.
        if (ev->type() == QEvent::Paint && c_->draw && w == c_->widget) {
            QPainter p(w);
            QtContext ctx(p);
            UiRect r{0, 0, w->width(), w->height()};
            c_->draw(c_, ctx, r);
            return true;
        }
        if (ev->type() == QEvent::MouseButtonPress) {
            auto* me = static_cast<QMouseEvent*>(ev);
            // Noted before delivery, so a handler that asks uiModifierKeys sees the modifiers of
            // this click.
            uiNoteModifiers(qtModifiers(me->modifiers()));
            // A link acts when the button is released, so its press is not reported.
            if (c_->signature == kCtlLink) return false;
            UiEvent e;
            e.kind = UiEventKind::mouseDown;
            e.window = c_->window;
            e.control = c_;
            // The event may come from a list's viewport, so its position is mapped to the window
            // before it is reported.
            QPoint top = w->mapTo(w->window(), me->position().toPoint());
            e.where = {top.x(), top.y()};
            e.modifiers = qtModifiers(me->modifiers());
            e.clickCount = 1;
            return qtDeliver(c_->window, e) == 0;
        }
        // Links are labels, which have no clicked signal, so the release stands in for one and
        // arrives as a control hit.
        if (ev->type() == QEvent::MouseButtonRelease && c_->signature == kCtlLink) {
            UiEvent e;
            e.kind = UiEventKind::controlHit;
            e.window = c_->window;
            e.control = c_;
            qtDeliver(c_->window, e);
            return true;
        }
        if (c_->model && (ev->type() == QEvent::DragEnter || ev->type() == QEvent::DragMove)) {
            // The enter and move events both derive from QDropEvent, so one cast serves for both.
            auto* de = static_cast<QDropEvent*>(ev);
            const UiListCallbacks& cb = c_->model->callbacks();
            if (de->mimeData()->hasUrls() && cb.filesDropped) {
                // The owner decides once per drag whether what it carries can be dropped.
                if (ev->type() == QEvent::DragEnter) {
                    // Without a filesAcceptable callback, a drag that carries URLs is accepted as
                    // it is.
                    dragAcceptable_ = true;
                    if (cb.filesAcceptable) {
                        std::vector<std::string> paths;
                        for (const QUrl& u : de->mimeData()->urls())
                            if (u.isLocalFile()) paths.push_back(ss(u.toLocalFile()));
                        // A drag holding nothing but remote URLs leaves the path list empty and is
                        // refused without asking the owner.
                        dragAcceptable_ = !paths.empty() && cb.filesAcceptable(paths);
                    }
                }
                if (dragAcceptable_) de->acceptProposedAction();
                else de->ignore();
                // Taken from the view in both cases, so that its own drag handling does not
                // overrule the answer.
                return true;
            }
        }
        if (c_->model && ev->type() == QEvent::Drop) {
            auto* de = static_cast<QDropEvent*>(ev);
            std::vector<std::string> paths;
            // Only local files are passed on. If none remain, the drop falls through to the view.
            for (const QUrl& u : de->mimeData()->urls())
                if (u.isLocalFile()) paths.push_back(ss(u.toLocalFile()));
            if (!paths.empty() && c_->model->callbacks().filesDropped) {
                c_->model->callbacks().filesDropped(paths);
                de->acceptProposedAction();
                return true;
            }
        }
        return false;
    }

private:
    UiControl* c_;
    // The answer worked out on DragEnter, reused for the DragMove events that follow it.
    bool dragAcceptable_ = false;
};

// Application-wide: the key-down set, the modifiers, raw key downs for the active window, and
// the controls' tool tips.
// Close Window (Ctrl+W) closes the secondary window in front, as its close box does (its
// handler may keep it open); in the main window it stays the menu's command. (Escape does the
// same once it reaches the window unused: WindowFilter.)
bool closesSecondaryWindow(QKeyEvent* ke)
{
    // With no active window the lookup gets null and the answer is false. While a popup is open
    // the key is left to it.
    return ke->matches(QKeySequence::Close) && secondaryWindow(QApplication::activeWindow()) && !QApplication::activePopupWidget();
}

// Installed on the application, so it sees events ahead of the filters on single widgets. That is
// what lets it claim shortcuts, keep the key state current and offer keys to the window before the
// focused control gets them.
class AppFilter : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* ev) override
    {
        // The type is tested first, which makes the cast to QKeyEvent valid. Accepting a
        // ShortcutOverride tells Qt to send the key as an ordinary press instead of firing a menu
        // shortcut.
        if ((ev->type() == QEvent::ShortcutOverride || ev->type() == QEvent::KeyPress) &&
            closesSecondaryWindow(static_cast<QKeyEvent*>(ev))) {
            // Taken before the menu's shortcut sees it; closed on the key press that follows.
            ev->accept();
            if (ev->type() == QEvent::KeyPress) QApplication::activeWindow()->close();
            return true;
        }
        // Application filters also receive events of objects that are not widgets, hence the check
        // before the cast.
        if (ev->type() == QEvent::ToolTip && o->isWidgetType() && !static_cast<QWidget*>(o)->toolTip().isEmpty()) {
            // A control's own tip, shown without a parent: a tip takes the style sheet of the
            // widget it is shown for, so the dark background of an overview strip would become
            // the tip's own under the tip's dark text. Without one it has the style's tool-tip
            // colours. (Tips a control works out itself, a list row's or a tab's, reach it.)
            auto* w = static_cast<QWidget*>(o);
            QToolTip::showText(static_cast<QHelpEvent*>(ev)->globalPos(), w->toolTip(), nullptr, QRect(), w->toolTipDuration());
            return true;
        }
        if (ev->type() == QEvent::KeyPress || ev->type() == QEvent::KeyRelease) {
            auto* ke = static_cast<QKeyEvent*>(ev);
            uiNoteModifiers(qtModifiers(ke->modifiers()));
            int code = qtMacKeyCode(ke->key());
            if (ev->type() == QEvent::KeyRelease) {
                // A held key repeats as pairs of release and press. Ignoring the repeated releases
                // keeps the key marked as down until it is really let go.
                if (!ke->isAutoRepeat() && code >= 0) uiSetKeyDown(code, false);
                return false;
            }
            // This runs for each receiver the press passes through; marking a key that is already
            // down changes nothing.
            if (code >= 0) uiSetKeyDown(code, true);
            // A key press travels up from the focus widget to its parents; offer it to the
            // window once, when it reaches its first receiver.
            QWidget* target = qobject_cast<QWidget*>(o);
            // Keys also arrive for objects that are not widgets, such as the native window object.
            // Skipping those keeps one press from being offered twice.
            if (!target) return false;
            QWidget* focus = QApplication::focusWidget();
            // With a focus widget only that widget's turn counts; without one, only the top-level
            // window's.
            if (focus ? target != focus : !target->isWindow()) return false;
            QWidget* top = target ? target->window() : QApplication::activeWindow();
            UiWindow* w = qtWindowOf(top);
            if (!w) return false;
            UiEvent e;
            e.kind = UiEventKind::rawKeyDown;
            e.window = w;
            e.keyCode = code;
            QString t = ke->text();
            // Takes the first whole code point, so a character stored as a surrogate pair is not
            // split.
            e.character = t.isEmpty() ? 0 : char32_t(t.toUcs4().value(0));
            if (e.character == 0 && code >= 0) {
                // Control-letter combinations carry no text; give the plain letter.
                int k = ke->key();
                if (k >= Qt::Key_A && k <= Qt::Key_Z) e.character = char32_t('a' + (k - Qt::Key_A));
                if (k == Qt::Key_Period) e.character = U'.';
            }
            e.modifiers = qtModifiers(ke->modifiers());
            // A window that answers 0 consumes the key, and the focused control never sees it.
            return qtDeliver(w, e) == 0;
        }
        if (ev->type() == QEvent::MouseButtonPress || ev->type() == QEvent::MouseButtonRelease) {
            uiNoteModifiers(qtModifiers(static_cast<QMouseEvent*>(ev)->modifiers()));
        }
        if (ev->type() == QEvent::ApplicationStateChange || ev->type() == QEvent::WindowDeactivate) {
            // Once no window of the application is active, key releases go elsewhere, and keys
            // marked as down would stay so. Switching between the application's own windows keeps
            // the state.
            if (!QApplication::activeWindow()) uiClearKeyState();
        }
        return false;
    }
};
AppFilter* appFilter = nullptr;

// The application's style: the platform's, with every disabled control drawn faded. Some
// styles draw a disabled slider or spin box exactly as an enabled one at rest, and a control
// that looks alive and does nothing misleads.
class ApplicationStyle : public QProxyStyle {
public:
    // A null base lets QProxyStyle fall back to the platform's default style.
    explicit ApplicationStyle(QStyle* base) : QProxyStyle(base) {}

    void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p, const QWidget* w) const override
    {
        // Enabled controls and kinds not listed here go to the base style unchanged.
        if (!faded(opt) || (cc != CC_Slider && cc != CC_SpinBox && cc != CC_Dial && cc != CC_ScrollBar))
            return QProxyStyle::drawComplexControl(cc, opt, p, w);
        p->save();
        // Multiplied rather than set, so a painter that is already faded stays so: 0.5 becomes
        // 0.2. The save and restore around it confine the change to this control.
        p->setOpacity(p->opacity() * kDisabledOpacity);
        QProxyStyle::drawComplexControl(cc, opt, p, w);
        p->restore();
    }
    void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const override
    {
        // Arrows drawn on their own (a spin box under a style sheet draws its arrows so).
        bool arrow = pe == PE_IndicatorSpinUp || pe == PE_IndicatorSpinDown || pe == PE_IndicatorSpinPlus ||
                     pe == PE_IndicatorSpinMinus || pe == PE_IndicatorArrowUp || pe == PE_IndicatorArrowDown;
        // Arrows inside menus are left as the base style draws them.
        if (!faded(opt) || !arrow || (w && qobject_cast<const QMenu*>(w))) return QProxyStyle::drawPrimitive(pe, opt, p, w);
        p->save();
        p->setOpacity(p->opacity() * kDisabledOpacity);
        QProxyStyle::drawPrimitive(pe, opt, p, w);
        p->restore();
    }

private:
    static constexpr double kDisabledOpacity = 0.4;
    // A missing option counts as enabled, so such drawing is not faded.
    static bool faded(const QStyleOption* opt) { return opt && !(opt->state & State_Enabled); }
};

// Splash overlay
class OverlayWidget : public QWidget {
public:
    // A frameless top-level window that stays in front and takes no focus. QImage shares its data,
    // so the caller may dispose of its own image afterwards.
    OverlayWidget(const QImage& img)
        : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint |
                               Qt::WindowDoesNotAcceptFocus),
          img_(img)
    {
        // Needed for the transparent parts of the picture to show what lies behind the window.
        setAttribute(Qt::WA_TranslucentBackground);
        // Showing the picture must not take activation away from the window in use.
        setAttribute(Qt::WA_ShowWithoutActivating);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The background is replaced with transparent pixels first; blending them over it would
        // leave it in place. The picture is then blended on top as usual.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(rect(), img_);
    }

private:
    QImage img_;
};

// Declared ahead because uiFindControl calls it before its definition.
void hookControl(UiControl* c);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

uint32_t qtModifiers(Qt::KeyboardModifiers m)
{
    // Flags are collected one by one, so Control with Shift gives kModCommand | kModShift.
    uint32_t r = 0;
    // The command key of the original keyboard is Control on Linux keyboards; option is Alt.
    if (m & Qt::ControlModifier) r |= kModCommand;
    if (m & Qt::ShiftModifier) r |= kModShift;
    if (m & Qt::AltModifier) r |= kModOption;
    if (m & Qt::MetaModifier) r |= kModControl;
    return r;
}

// Translates a Qt key to the virtual key code used in events, or -1 if the table lacks it. Callers
// have to test for 0 or more, since 0 is a real code, that of the A key.
int qtMacKeyCode(int k)
{
    // Several Qt keys may share a code, as Return and Enter do, so the table cannot simply be read
    // backwards; uiKeyLayoutCharacter tries candidate keys instead.
    static const std::pair<int, int> letters[] = {
        {Qt::Key_A, 0x00}, {Qt::Key_S, 0x01}, {Qt::Key_D, 0x02}, {Qt::Key_F, 0x03}, {Qt::Key_H, 0x04}, {Qt::Key_G, 0x05},
        {Qt::Key_Z, 0x06}, {Qt::Key_X, 0x07}, {Qt::Key_C, 0x08}, {Qt::Key_V, 0x09}, {Qt::Key_B, 0x0B}, {Qt::Key_Q, 0x0C},
        {Qt::Key_W, 0x0D}, {Qt::Key_E, 0x0E}, {Qt::Key_R, 0x0F}, {Qt::Key_Y, 0x10}, {Qt::Key_T, 0x11}, {Qt::Key_1, 0x12},
        {Qt::Key_2, 0x13}, {Qt::Key_3, 0x14}, {Qt::Key_4, 0x15}, {Qt::Key_6, 0x16}, {Qt::Key_5, 0x17}, {Qt::Key_Equal, 0x18},
        {Qt::Key_9, 0x19}, {Qt::Key_7, 0x1A}, {Qt::Key_Minus, 0x1B}, {Qt::Key_8, 0x1C}, {Qt::Key_0, 0x1D},
        {Qt::Key_BracketRight, 0x1E}, {Qt::Key_O, 0x1F}, {Qt::Key_U, 0x20}, {Qt::Key_BracketLeft, 0x21}, {Qt::Key_I, 0x22},
        {Qt::Key_P, 0x23}, {Qt::Key_Return, 0x24}, {Qt::Key_Enter, 0x24}, {Qt::Key_L, 0x25}, {Qt::Key_J, 0x26},
        {Qt::Key_Apostrophe, 0x27}, {Qt::Key_QuoteDbl, 0x27}, {Qt::Key_K, 0x28}, {Qt::Key_Semicolon, 0x29},
        {Qt::Key_Backslash, 0x2A}, {Qt::Key_Comma, 0x2B}, {Qt::Key_Slash, 0x2C}, {Qt::Key_N, 0x2D}, {Qt::Key_M, 0x2E},
        {Qt::Key_Period, 0x2F}, {Qt::Key_Tab, 0x30}, {Qt::Key_Backtab, 0x30}, {Qt::Key_Space, 0x31}, {Qt::Key_QuoteLeft, 0x32},
        {Qt::Key_Backspace, 0x33}, {Qt::Key_Escape, 0x35}, {Qt::Key_Delete, 0x75}, {Qt::Key_Left, 0x7B},
        {Qt::Key_Right, 0x7C}, {Qt::Key_Down, 0x7D}, {Qt::Key_Up, 0x7E},
    };
    for (auto& [q, m] : letters)
        if (q == k) return m;
    return -1;
}

UiWindow* qtWindowOf(QWidget* widget)
{
    // Only top-level widgets are recorded, so a child widget finds nothing; callers pass
    // widget->window().
    if (!widget) return nullptr;
    for (auto& w : windows)
        if (w->widget == widget) return w.get();
    return nullptr;
}

// The common path for window and control events. Filters run in the order they were added and the
// first to return 0 ends delivery; otherwise the handler decides. The result is -1 when there is
// no window or no handler.
int qtDeliver(UiWindow* w, UiEvent e)
{
    if (!w) return -1;
    // The event was passed by value, so filling in the window does not touch the caller's copy.
    if (!e.window) e.window = w;
    // The list is walked in place, so a filter must not add another filter to the same window
    // while it runs.
    for (auto& f : w->filters)
        if (f(e) == 0) return 0;
    return w->handler ? w->handler(e) : -1;
}

// Returns the existing record if the menu was wrapped before; the owned argument then has no
// effect. It matters only for a new record, where it lets uiDisposeMenu delete the QMenu as well.
UiMenu* qtWrapMenu(QMenu* m, bool owned)
{
    for (auto& r : menuRecords)
        if (r->menu == m) return r.get();
    auto r = std::make_unique<UiMenu>();
    r->menu = m;
    r->owned = owned;
    menuRecords.push_back(std::move(r));
    return menuRecords.back().get();
}

// ---------------------------------------------------------------------------------------------
// Start-up and the event loop

void uiInitApplication(int& argc, char** argv)
{
    // A second call does nothing, so the filter and the wake-up are installed once.
    if (app) return;
    if (QApplication::instance()) {
        // An application object that already exists is adopted instead of making a second, which
        // Qt does not allow.
        app = qobject_cast<QApplication*>(QApplication::instance());
    } else {
        // QApplication keeps referring to argc and argv, so both must live as long as it does.
        app = new QApplication(argc, argv);
    }
    mainThreadID = std::this_thread::get_id();
    // Closing or hiding the last window must not end the program; only uiQuitEventLoop does that.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Brevolta");
    // An adopted application may already carry this style; the check avoids wrapping it again.
    if (!dynamic_cast<ApplicationStyle*>(QApplication::style())) QApplication::setStyle(new ApplicationStyle(nullptr));
    appFilter = new AppFilter;
    app->installEventFilter(appFilter);
    // The queued call runs from the event loop on the application's thread, whichever thread
    // posted the command.
    uiSetPostWakeup([] { QMetaObject::invokeMethod(qApp, [] { uiDeliverPostedCommands(); }, Qt::QueuedConnection); });
}

bool uiIsHeadless() { return false; }

int uiRunEventLoop()
{
    // Set before exec, so that callbacks run from inside the loop already see it as running.
    loopRunning = true;
    // Commands queued before the loop runs are delivered from inside it (a quit among them
    // must end this loop, not one that does not exist yet).
    if (app) QMetaObject::invokeMethod(app, [] { uiDeliverPostedCommands(); }, Qt::QueuedConnection);
    int r = app ? app->exec() : 0;
    loopRunning = false;
    return r == 0 ? 0 : 0;
}

void uiQuitEventLoop()
{
    if (app) app->quit();
}
bool uiEventLoopRunning() { return loopRunning; }

namespace {
// Atomic, since the request may come from another thread. It is never cleared: once quitting is
// asked for, alerts before the loop stay dismissed.
std::atomic<bool> dismissAlerts{false};
}

void uiDismissAlertsBeforeLoop()
{
    // The flag goes first and covers alerts that open later; the queued call below takes care of
    // one that is open already.
    dismissAlerts.store(true);
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [] {
            // Checked when the call is carried out, as the loop may have started in the meantime
            // and its alerts are to stay.
            if (loopRunning) return;
            // Rejecting ends the dialog's own exec, so the code waiting on the alert goes on as
            // after a cancel.
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
        },
        Qt::QueuedConnection);
}

// Handles pending events, waiting up to maxWaitMs for the first ones. Returns 1 if the time ran
// out or there is no application, otherwise 0.
int uiProcessEvents(int maxWaitMs)
{
    if (!app) return 1;
    // Commands already posted are delivered first, so they do not have to wait for an event to
    // arrive.
    uiDeliverPostedCommands();
    if (maxWaitMs <= 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return 0;
    }
    bool timedOut = false;
    // The timer is itself an event and so ends the wait below; without it, WaitForMoreEvents could
    // block for good. With 50, the call returns after the first events or after about 50 ms.
    QTimer t;
    t.setSingleShot(true);
    QObject::connect(&t, &QTimer::timeout, [&] { timedOut = true; });
    t.start(maxWaitMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Events just handled may have posted commands of their own.
    uiDeliverPostedCommands();
    return timedOut ? 1 : 0;
}

int uiRegisterResourceFile(const std::string& path)
{
    if (!QFile::exists(qs(path))) return -1;
    // uiGetColorIcon and the cursor functions look under :/icons and :/cursors, so pictures kept
    // in this file can be found only after it is registered.
    return QResource::registerResource(qs(path)) ? 0 : -1;
}

int uiOpenDescription(const std::string& folder)
{
    QDir d(qs(folder));
    if (!d.exists()) return -1;
    // Made absolute, so a later change of the working directory does not affect loading.
    descriptionFolder = d.absolutePath();
    return 0;
}

// Windows already loaded stay usable; only further loading fails.
void uiCloseDescription() { descriptionFolder.clear(); }

// ---------------------------------------------------------------------------------------------
// Windows

namespace {
// A loader of standard widgets only. Making one loads every designer plug-in found on the
// library paths (the web view's among them, which starts a browser engine), so the paths are
// emptied while it is made.
std::unique_ptr<QUiLoader> makeLoader()
{
    QStringList paths = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths({});
    auto loader = std::make_unique<QUiLoader>();
    // Restored right after the loader is made, since other Qt plug-ins are found through the same
    // paths.
    QCoreApplication::setLibraryPaths(paths);
    loader->clearPluginPaths();
    return loader;
}
}  // namespace

UiWindow* uiCreateWindow(const std::string& name)
{
    // Returns null if no description is open, the file cannot be opened or its content does not
    // load. Each call makes a new window, even for a name used before, and leaves it hidden.
    if (descriptionFolder.isEmpty()) return nullptr;
    QFile f(descriptionFolder + "/" + qs(name) + ".ui");
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    auto loader = makeLoader();
    QWidget* widget = loader->load(&f, nullptr);
    if (!widget) return nullptr;
    // Closing only hides the window, so its record and controls stay valid and it can be shown
    // again. The widget goes away in uiDisposeWindow.
    widget->setAttribute(Qt::WA_DeleteOnClose, false);
    // User panes show their style sheet's background until their owner draws them.
    for (QWidget* child : widget->findChildren<QWidget*>(QRegularExpression("^user_[0-9]+$")))
        child->setAttribute(Qt::WA_StyledBackground);
    auto w = std::make_unique<UiWindow>();
    w->name = name;
    w->widget = widget;
    // The filter keeps the record's address, which does not change when the unique_ptr moves into
    // the list below.
    w->filter = new WindowFilter(w.get());
    widget->installEventFilter(w->filter);
    // The starting size from the description, from which the first resize is measured.
    w->lastSize = widget->size();
    windows.push_back(std::move(w));
    // Read back from the list, because w is empty after the move.
    UiWindow* made = windows.back().get();
    // Every control named by signature and ID reports its hits from the start, whether or not
    // its owner has looked it up yet (a window's plain OK button, for one).
    static const QRegularExpression controlName("^[a-z]{4}_[0-9]+$");
    for (QWidget* child : widget->findChildren<QWidget*>(controlName)) {
        QString n = child->objectName();
        // For "rbtn_12" the first four characters give the signature and those from position 5 the
        // ID 12. The call is made for its side effect of creating and connecting the record.
        uiFindControl(made, fourCCFromText(n.left(4).toStdString()), n.mid(5).toInt());
    }
    return made;
}

namespace {

// The window other windows open over: the main window (the one with the menu bar) when it is on
// screen.
QWidget* placementAnchor(const QWidget* except)
{
    // The exception keeps a main window from being centred over itself. Overlays and hidden
    // windows do not serve as anchors.
    for (auto& w : windows)
        if (w->widget && w->widget != except && !w->overlay && qobject_cast<QMainWindow*>(w->widget.data()) &&
            w->widget->isVisible())
            return w->widget;
    return nullptr;
}

// Puts a top-level window, as large as it will show, over the middle of the anchor window (the
// screen's middle without one), wholly inside the screen's free area.
void centreWindow(QWidget* top)
{
    QWidget* anchor = placementAnchor(top);
    QScreen* screen = anchor ? anchor->screen() : top->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    // Style and layout are applied first, because both can change the minimum size read below.
    top->ensurePolished();
    if (top->layout()) top->layout()->activate();
    // The minimum can exceed the present size, and the window would then grow after it was
    // centred.
    QSize size = top->size().expandedTo(top->minimumSize());
    // The frame the window manager adds: the anchor's, as the new window has none yet.
    QSize frame = anchor ? anchor->frameGeometry().size() - anchor->geometry().size() : QSize(0, 0);
    QRect outer(QPoint(0, 0), size + frame);
    outer.moveCenter(anchor ? anchor->frameGeometry().center() : area.center());
    // QRect's right edge is inclusive, hence the + 1: with an area from 0 to 1919 and a width of
    // 400, the left edge is held between 0 and 1520. The std::max keeps the upper bound from
    // falling below the lower one, which std::clamp requires; a window larger than the area starts
    // at its left edge.
    outer.moveLeft(std::clamp(outer.left(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
    outer.moveTop(std::clamp(outer.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    // For a top-level window move() positions the frame, which is what outer describes.
    top->move(outer.topLeft());
}

// A window of the description opens, the first time, centred over the main window (or the
// screen); after that it opens where it was last.
void placeOnFirstShow(UiWindow* w)
{
    // Overlays have their own position, and a window already on screen is not moved. The placed
    // flag is also set by uiSetWindowBounds, so explicit bounds are kept.
    if (!w || !w->widget || w->overlay || w->placed || w->widget->isVisible()) return;
    w->placed = true;
    centreWindow(w->widget);
}

}  // namespace

void uiDisposeWindow(UiWindow* w)
{
    if (!w) return;
    // Windows are registered for IDs in blocks of a hundred, from 0 to 2999. Blocks that point to
    // this window are cleared, so no ID leads to a deleted record.
    for (int first = 0; first < 3000; first += 100)
        if (uiWindowForID(first) == w) uiRegisterWindowForIDs(first, first + 99, nullptr);
    auto it = std::find_if(windows.begin(), windows.end(), [&](auto& p) { return p.get() == w; });
    // A pointer not in the list, such as one disposed of before, is ignored.
    if (it == windows.end()) return;
    // The record leaves the list but lives to the end of this function: code triggered by hiding
    // the widget no longer finds it, yet pointers to it still hold.
    std::unique_ptr<UiWindow> keep = std::move(*it);
    windows.erase(it);
    if (keep->widget) {
        // Taken off before hiding, so that no event of the vanishing window reaches its handler.
        keep->widget->removeEventFilter(keep->filter);
        keep->widget->hide();
        // Deleted from the event loop later, because this may be running inside an event of that
        // very widget.
        keep->widget->deleteLater();
    }
    delete keep->filter;
    // Controls whose widgets go with the window: their filters die with them.
}

std::string uiWindowName(UiWindow* w) { return w ? w->name : std::string(); }
void uiShowWindow(UiWindow* w)
{
    // Placed before it is shown, so the window does not appear in one spot and jump to another.
    placeOnFirstShow(w);
    if (w && w->widget) w->widget->show();
}
void uiHideWindow(UiWindow* w)
{
    if (w && w->widget) w->widget->hide();
}
bool uiIsWindowVisible(UiWindow* w) { return w && w->widget && w->widget->isVisible(); }
void uiSelectWindow(UiWindow* w)
{
    if (!w || !w->widget) return;
    placeOnFirstShow(w);
    w->widget->show();
    w->widget->raise();
    w->widget->activateWindow();
    // Tells Qt at once which window is active, so uiFrontWindow need not wait for the window
    // manager.
    QApplication::setActiveWindow(w->widget);
}
UiWindow* uiFrontWindow() { return qtWindowOf(QApplication::activeWindow()); }
void uiSetWindowTitle(UiWindow* w, const std::string& t)
{
    if (w && w->widget) w->widget->setWindowTitle(qs(t));
}
UiRect uiWindowBounds(UiWindow* w)
{
    if (!w || !w->widget) return {};
    QRect g = w->widget->geometry();
    // Qt's right and bottom are the last pixel inside, while UiRect's lie one past it: left 10 and
    // width 200 give a right() of 209 and a result of 210. The frame is not included.
    return {g.left(), g.top(), g.right() + 1, g.bottom() + 1};
}
void uiSetWindowBounds(UiWindow* w, const UiRect& r)
{
    if (!w || !w->widget) return;
    // Explicit bounds count as a placement, so the first show does not centre the window.
    w->placed = true;
    w->widget->setGeometry(r.left, r.top, r.width(), r.height());
}
void uiSetWindowOpacity(UiWindow* w, float a)
{
    if (!w || !w->widget) return;
    // Recorded on each platform, so the wanted opacity can be read back where it cannot be shown.
    w->widget->setProperty("bvOpacity", a);
    // Platforms without window opacity (offscreen) only remember it.
    static const bool supported = QGuiApplication::platformName() != "offscreen" && QGuiApplication::platformName() != "minimal";
    if (supported) w->widget->setWindowOpacity(a);
}
void uiRedrawWindow(UiWindow* w)
{
    if (w && w->widget) w->widget->update();
}
int uiGrabWindow(UiWindow* w, const std::string& path)
{
    if (!w || !w->widget) return -1;
    QDir().mkpath(QFileInfo(qs(path)).absolutePath());
    // Has the widget draw itself instead of copying the screen, so other windows in front do not
    // appear in the picture.
    QPixmap pm = w->widget->grab();
    return pm.save(qs(path), "PNG") ? 0 : -1;
}

// Makes the splash window but leaves it hidden for uiShowWindow. Null if the picture cannot be
// read.
UiWindow* uiCreateOverlayWindow(const UiRect& bounds, const std::string& pngPath)
{
    QImage img(qs(pngPath));
    if (img.isNull()) return nullptr;
    auto* ov = new OverlayWidget(img);
    QRect g(bounds.left, bounds.top, std::max(1, bounds.width()), std::max(1, bounds.height()));
    // A window description placed at the origin is centred on the screen.
    if (g.topLeft() == QPoint(0, 0) && QGuiApplication::primaryScreen())
        g.moveCenter(QGuiApplication::primaryScreen()->availableGeometry().center());
    ov->setGeometry(g);
    auto w = std::make_unique<UiWindow>();
    w->name = "Splash";
    w->widget = ov;
    // Marks the window as a mere picture: it is not centred on first show, is no anchor for
    // others, does not close on Escape and is skipped by uiMakeFrontProcess.
    w->overlay = true;
    windows.push_back(std::move(w));
    return windows.back().get();
}

UiWindow* uiCreateImageWindow(UiImage* img, const UiRect& bounds, float alpha)
{
    if (!img) return nullptr;
    auto* ov = new OverlayWidget(img->image);
    // The picture may lie under the pointer; without this it would take the mouse events meant for
    // the windows below.
    ov->setAttribute(Qt::WA_TransparentForMouseEvents);
    ov->setGeometry(bounds.left, bounds.top, std::max(1, bounds.width()), std::max(1, bounds.height()));
    auto w = std::make_unique<UiWindow>();
    w->name = "Drag";
    w->widget = ov;
    w->overlay = true;
    windows.push_back(std::move(w));
    // Set before show(), so the picture does not flash up opaque.
    uiSetWindowOpacity(windows.back().get(), alpha);
    ov->show();
    return windows.back().get();
}

// ---------------------------------------------------------------------------------------------
// Controls

UiControl* qtControlOf(QWidget* widget)
{
    // Finds only controls that have a record, and only by their outermost widget; an inner part,
    // such as a list's viewport, gives null.
    for (auto& w : windows)
        for (auto& [k, c] : w->controls)
            if (c->widget == widget) return c.get();
    return nullptr;
}

UiControl* uiFindControl(UiWindow* w, uint32_t signature, int id)
{
    if (!w || !w->widget) return nullptr;
    auto key = std::make_pair(signature, id);
    auto it = w->controls.find(key);
    // A record whose widget is gone does not count; the search below then replaces it.
    if (it != w->controls.end() && it->second->widget) return it->second.get();
    // Searches the whole tree, so controls on tab pages and inside panes are found as well.
    QWidget* widget = w->widget->findChild<QWidget*>(ctlName(signature, id));
    if (!widget) return nullptr;
    auto c = std::make_unique<UiControl>();
    c->signature = signature;
    c->id = id;
    c->window = w;
    c->widget = widget;
    UiControl* raw = c.get();
    w->controls[key] = std::move(c);
    // Runs once for each record made, so signals are not connected twice by repeated lookups.
    hookControl(raw);
    return raw;
}

std::vector<UiControl*> uiWindowControls(UiWindow* w)
{
    std::vector<UiControl*> out;
    if (!w || !w->widget) return out;
    static const QRegularExpression controlName("^[a-z]{4}_[0-9]+$");
    for (QWidget* child : w->widget->findChildren<QWidget*>(controlName)) {
        QString n = child->objectName();
        // The lookup also creates missing records, so the result covers controls nobody has asked
        // for yet.
        if (UiControl* c = uiFindControl(w, fourCCFromText(n.left(4).toStdString()), n.mid(5).toInt())) out.push_back(c);
    }
    return out;
}

namespace {

// Reports a use of the control to its window. Part 0 stands for the control as a whole; arrows and
// scroll bars pass the part that was hit.
void deliverHit(UiControl* c, int part = 0)
{
    UiEvent e;
    e.kind = UiEventKind::controlHit;
    e.window = c->window;
    e.control = c;
    e.part = part;
    e.modifiers = uiModifierKeys();
    qtDeliver(c->window, e);
}

// Runs when an item of the popup or of one of its submenus is chosen. It updates the value and the
// button's text first, so handlers already see the new state.
void popupChosen(UiControl* c, QAction* a)
{
    QMenu* top = c->popup ? c->popup->menu.data() : nullptr;
    if (!top) return;
    int idx = top->actions().indexOf(a);
    // An item of a submenu is not among the top menu's actions: the index is -1, and value and
    // text stay as they were.
    if (idx >= 0) {
        c->popupValue = idx + 1;
        if (auto* b = qobject_cast<QAbstractButton*>(c->widget.data())) b->setText(a->text());
    }
    uint32_t cmd = actionCommand(a);
    if (cmd && uiCommandHandlerSlot()) {
        UiEvent e;
        e.kind = UiEventKind::command;
        e.command = cmd;
        e.menu = qtWrapMenu(qobject_cast<QMenu*>(a->parent()) ? qobject_cast<QMenu*>(a->parent()) : top, false);
        e.menuItem = idx + 1;
        // A command that the handler takes ends here. With no command, no handler or a result
        // other than 0, the choice is reported as an ordinary hit.
        if (uiCommandHandlerSlot()(e) == 0) return;
    }
    deliverHit(c);
}

// Connects a control according to its signature; the cast in each case then makes sure that the
// widget is of a fitting class, and a mismatch leaves it unconnected. The lambdas keep the
// UiControl pointer, so the record has to live as long as the widget's signals can fire.
void hookControl(UiControl* c)
{
    QWidget* w = c->widget;
    switch (c->signature) {
    case kCtlButton:
    case kCtlBevel:
    case kCtlCheckBox:
    case fourCC("rbtn"):
        // clicked comes from the user only, so uiSetControlValue can change a check box without
        // causing a hit.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) QObject::connect(b, &QAbstractButton::clicked, [c] { deliverHit(c); });
        break;
    case fourCC("larw"):
        // Little arrows: a spin box kept at 0; each step is a hit on the up or the down arrow.
        if (auto* sb = qobject_cast<QSpinBox*>(w)) {
            // The range leaves room for a step either way from 0: a click on the upper arrow gives
            // 1, is reported as the up arrow, and the value returns to 0.
            sb->setRange(-1000, 1000);
            sb->setValue(0);
            QObject::connect(sb, &QSpinBox::valueChanged, [c, sb](int v) {
                const int part = v > 0 ? kPartUpArrow : kPartDownArrow;
                {
                    // Without the block, the return to 0 would arrive as a second step. It ends
                    // before the hit is delivered, so the handler runs with signals on.
                    QSignalBlocker block(sb);
                    sb->setValue(0);
                }
                deliverHit(c, part);
            });
        }
        break;
    case kCtlSlider:
        if (auto* s = qobject_cast<QAbstractSlider*>(w)) {
            // Tells changes made by the user from those made by the program. Keys and clicks in
            // the groove raise actionTriggered before valueChanged, so the flag is set when the
            // new value arrives; a plain setValue leaves it false. Both lambdas share it, hence
            // the shared_ptr.
            auto pending = std::make_shared<bool>(false);
            QObject::connect(s, &QAbstractSlider::actionTriggered, [pending](int) { *pending = true; });
            QObject::connect(s, &QAbstractSlider::valueChanged, [c, s, pending](int) {
                // While the knob is dragged only the slider action runs; the hit follows on
                // release.
                if (s->isSliderDown()) {
                    if (c->sliderAction) c->sliderAction(c);
                } else if (*pending) {
                    *pending = false;
                    if (c->sliderAction) c->sliderAction(c);
                    deliverHit(c);
                }
            });
            // Dragging sets the flag as well, so it is cleared here; otherwise the next change
            // from code would pass for the user's.
            QObject::connect(s, &QAbstractSlider::sliderReleased, [c, pending] {
                *pending = false;
                deliverHit(c);
            });
        }
        break;
    case kCtlScrollBar:
        if (auto* s = qobject_cast<QScrollBar*>(w)) {
            QObject::connect(s, &QAbstractSlider::actionTriggered, [c](int action) {
                // Actions other than the line and page steps, such as dragging the thumb, count as
                // the thumb.
                int part = kPartThumb;
                switch (action) {
                case QAbstractSlider::SliderSingleStepSub: part = kPartUpArrow; break;
                case QAbstractSlider::SliderSingleStepAdd: part = kPartDownArrow; break;
                case QAbstractSlider::SliderPageStepSub: part = kPartPageUp; break;
                case QAbstractSlider::SliderPageStepAdd: part = kPartPageDown; break;
                default: break;
                }
                // actionTriggered comes before the bar takes its new value. Delivering from the
                // event loop lets the handler read the value after the step.
                QTimer::singleShot(0, [c, part] { deliverHit(c, part); });
            });
        }
        break;
    case kCtlTabs:
        if (auto* t = qobject_cast<QTabWidget*>(w)) {
            // Every change of the page, however made (a click, the wheel over the tabs,
            // Ctrl+PageDown), is a hit; a change made by the program finds the pane in front.
            QObject::connect(t, &QTabWidget::currentChanged, [c](int) { QTimer::singleShot(0, [c] { deliverHit(c); }); });
        }
        break;
    case kCtlPopup: {
        QMenu* m = nullptr;
        if (auto* tb = qobject_cast<QToolButton*>(w)) {
            // A menu already set on the button is kept, then one found as its direct child is
            // used, and failing both an empty one is made for uiAppendMenuItem to fill.
            m = tb->menu();
            // Items the interface description gives the popup: a menu inside the button.
            if (!m) m = tb->findChild<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
            if (!m) m = new QMenu(tb);
            tb->setMenu(m);
            tb->setPopupMode(QToolButton::InstantPopup);
        } else if (auto* pb = qobject_cast<QPushButton*>(w)) {
            m = pb->menu();
            if (!m) {
                m = new QMenu(pb);
                pb->setMenu(m);
            }
        } else if (auto* cb = qobject_cast<QComboBox*>(w)) {
            (void)cb;
        }
        if (m) {
            // Recorded as not owned, since the menu belongs to the widgets and not to the caller.
            c->popup = qtWrapMenu(m, false);
            QObject::connect(m, &QMenu::triggered, [c](QAction* a) { popupChosen(c, a); });
        }
        break;
    }
    case kCtlEditText:
        // Only Return counts as a hit; typing by itself is not reported here.
        if (auto* e = qobject_cast<QLineEdit*>(w)) QObject::connect(e, &QLineEdit::returnPressed, [c] { deliverHit(c); });
        break;
    case kCtlUserPane:
    case kCtlLink:
        w->installEventFilter(new ControlFilter(c));
        if (c->signature == kCtlLink) w->setCursor(Qt::PointingHandCursor);
        break;
    case kCtlDataBrowser:
        if (auto* v = qobject_cast<QTreeView*>(w)) {
            c->model = new ListModel(v);
            v->setModel(c->model);
            v->setRootIsDecorated(false);
            // Lets the view measure one row for all of them, which keeps long lists quick but
            // requires rows of equal height.
            v->setUniformRowHeights(true);
            v->setSelectionMode(QAbstractItemView::ExtendedSelection);
            v->setSelectionBehavior(QAbstractItemView::SelectRows);
            v->setAllColumnsShowFocus(true);
            v->setAlternatingRowColors(true);
            v->header()->setSectionsMovable(true);
            v->header()->setSortIndicatorShown(true);
            v->header()->setSectionsClickable(true);
            v->setAcceptDrops(true);
            // Drags arrive at the viewport, which needs the setting as well as the view.
            v->viewport()->setAcceptDrops(true);
            auto* filter = new ControlFilter(c);
            // Mouse and drag events of a scrolling view go to its viewport, so the filter sits
            // there.
            v->viewport()->installEventFilter(filter);
            ListModel* model = c->model;
            QObject::connect(v->header(), &QHeaderView::sectionClicked, [v, model](int logical) {
                Qt::SortOrder order = v->header()->sortIndicatorOrder();
                // The direction is read from the header's own indicator, so the arrow and the
                // order of the rows agree.
                model->sortBy(logical, order == Qt::AscendingOrder);
                if (model->callbacks().sorted) model->callbacks().sorted();
            });
            // setModel gives the view a new selection model, so this has to come after it. The
            // callbacks are looked up at each signal, so they can be set long after the control
            // was connected.
            QObject::connect(v->selectionModel(), &QItemSelectionModel::selectionChanged, [model] {
                if (model->callbacks().selectionChanged) model->callbacks().selectionChanged();
            });
            QObject::connect(v, &QTreeView::doubleClicked, [model](const QModelIndex& i) {
                if (model->callbacks().doubleClicked) model->callbacks().doubleClicked(model->itemOf(i));
            });
            QObject::connect(v, &QTreeView::expanded, [model](const QModelIndex& i) {
                // Opening and closing a row share one callback; the flag is true for opening and
                // false in the handler below.
                if (model->callbacks().containerToggled) model->callbacks().containerToggled(model->itemOf(i), true);
            });
            QObject::connect(v, &QTreeView::collapsed, [model](const QModelIndex& i) {
                if (model->callbacks().containerToggled) model->callbacks().containerToggled(model->itemOf(i), false);
            });
        }
        break;
    default: break;
    }
    if (helpTags == false) {
        // tool tips follow the application-wide switch
    }
}

QTabWidget* tabOwner(QWidget* page)
{
    QWidget* p = page ? page->parentWidget() : nullptr;
    // A tab widget keeps its pages in a stacked widget of its own, so the path goes from page to
    // stack to tab widget. Other controls give null.
    if (p && qobject_cast<QStackedWidget*>(p)) return qobject_cast<QTabWidget*>(p->parentWidget());
    return nullptr;
}

}  // namespace

uint32_t uiControlSignature(UiControl* c) { return c ? c->signature : 0; }
int uiControlID(UiControl* c) { return c ? c->id : 0; }
UiWindow* uiControlWindow(UiControl* c) { return c ? c->window : nullptr; }

// Tabs, popups and combo boxes count from 1, with 0 for nothing chosen; check boxes give 0 or 1.
int32_t uiGetControlValue(UiControl* c)
{
    if (!c || !c->widget) return 0;
    QWidget* w = c->widget;
    if (auto* t = qobject_cast<QTabWidget*>(w)) return t->currentIndex() + 1;
    // Has to come before the button case: a popup is usually a button, whose check state would say
    // nothing about the chosen item.
    if (c->signature == kCtlPopup) return c->popupValue;
    if (auto* s = qobject_cast<QAbstractSlider*>(w)) return s->value();
    if (auto* p = qobject_cast<QProgressBar*>(w)) return p->value();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->isCheckable() ? (b->isChecked() ? 1 : 0) : 0;
    if (auto* cb = qobject_cast<QComboBox*>(w)) return cb->currentIndex() + 1;
    return 0;
}

void uiSetControlValue(UiControl* c, int32_t v)
{
    if (!c || !c->widget) return;
    QWidget* w = c->widget;
    if (auto* t = qobject_cast<QTabWidget*>(w)) {
        // A page outside 1 to count is ignored. Signals stay on here, so a real change is reported
        // as a hit through currentChanged.
        if (v >= 1 && v <= t->count() && t->currentIndex() != v - 1) t->setCurrentIndex(v - 1);
        return;
    }
    if (c->signature == kCtlPopup) {
        QMenu* m = c->popup ? c->popup->menu.data() : nullptr;
        int n = m ? int(m->actions().size()) : 0;
        // An item number outside the menu leaves both value and text unchanged.
        if (v < 1 || v > n) return;
        c->popupValue = v;
        // The text goes from action to button as it is, since "&" is written the same way in both.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(m->actions()[v - 1]->text());
        return;
    }
    if (auto* s = qobject_cast<QAbstractSlider*>(w)) {
        // Blocked, so that a value set by the program does not come back as a move by the user.
        QSignalBlocker block(s);
        s->setValue(v);
        s->update();
        return;
    }
    // QProgressBar ignores a value outside its range, so it is clamped: 120 on a range of 0 to 100
    // shows as full.
    if (auto* p = qobject_cast<QProgressBar*>(w)) return p->setValue(std::clamp(v, p->minimum(), p->maximum()));
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        if (b->isCheckable()) b->setChecked(v != 0);
        return;
    }
    if (auto* cb = qobject_cast<QComboBox*>(w)) cb->setCurrentIndex(v - 1);
}

int32_t uiGetControlMinimum(UiControl* c)
{
    if (!c || !c->widget) return 0;
    if (auto* s = qobject_cast<QAbstractSlider*>(c->widget.data())) return s->minimum();
    if (auto* p = qobject_cast<QProgressBar*>(c->widget.data())) return p->minimum();
    // Popups and tabs count from 1; a check box starts at 0.
    return c->signature == kCtlPopup || c->signature == kCtlTabs ? 1 : 0;
}

int32_t uiGetControlMaximum(UiControl* c)
{
    if (!c || !c->widget) return 0;
    if (auto* s = qobject_cast<QAbstractSlider*>(c->widget.data())) return s->maximum();
    if (auto* p = qobject_cast<QProgressBar*>(c->widget.data())) return p->maximum();
    if (auto* t = qobject_cast<QTabWidget*>(c->widget.data())) return t->count();
    // Highest item number of a popup, separators included, or 0 when it has no menu.
    if (c->signature == kCtlPopup) return c->popup && c->popup->menu ? int(c->popup->menu->actions().size()) : 0;
    return 1;
}

void uiSetControlRange(UiControl* c, int32_t mn, int32_t mx)
{
    if (!c || !c->widget) return;
    if (auto* s = qobject_cast<QAbstractSlider*>(c->widget.data())) {
        // A new range can force the value to change, which must not look like the user's doing.
        QSignalBlocker block(s);
        s->setRange(mn, mx);
    } else if (auto* p = qobject_cast<QProgressBar*>(c->widget.data()))
        p->setRange(mn, mx);
}

std::string uiGetControlText(UiControl* c)
{
    if (!c || !c->widget) return {};
    QWidget* w = c->widget;
    // A link's label holds HTML, so its plain text comes from the property that uiSetControlText
    // stores.
    if (auto* l = qobject_cast<QLabel*>(w)) return ss(l->property("bvPlainText").isValid() ? l->property("bvPlainText").toString() : l->text());
    if (auto* e = qobject_cast<QLineEdit*>(w)) return ss(e->text());
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return ss(e->toPlainText());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return plainText(b->text());
    // Matches any widget, so it has to stay last.
    if (auto* g = qobject_cast<QWidget*>(w)) return ss(g->windowTitle());
    return {};
}

void uiSetControlText(UiControl* c, const std::string& text)
{
    if (!c || !c->widget) return;
    QWidget* w = c->widget;
    QString t = qs(text);
    if (auto* l = qobject_cast<QLabel*>(w)) {
        if (c->signature == kCtlLink) {
            // The text is kept unescaped, so that reading it back gives exactly what was set.
            l->setProperty("bvPlainText", t);
            QColor col = l->property("bvLinkColor").value<QColor>();
            if (!col.isValid()) col = QColor(0, 0, 255);
            // Escaping makes "<" and "&" show as typed. Both values go in with one arg call, so a
            // "%1" in the text itself is not replaced.
            l->setText(QString("<span style=\"text-decoration: underline; color: %1\">%2</span>").arg(col.name(), t.toHtmlEscaped()));
        } else {
            l->setText(t);
        }
        return;
    }
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        // Setting the same text again would still move the cursor and drop the selection, so it is
        // skipped.
        if (e->text() != t) e->setText(t);
        return;
    }
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->setPlainText(t);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->setText(mnemonicSafe(text));
}

void uiActivateControl(UiControl* c, bool a)
{
    if (c && c->widget) c->widget->setEnabled(a);
}
// Qt passes the disabled state down, so a control in a disabled pane is inactive too.
bool uiIsControlActive(UiControl* c) { return c && c->widget && c->widget->isEnabled(); }

void uiShowControl(UiControl* c, bool shown)
{
    if (!c || !c->widget) return;
    if (QTabWidget* t = tabOwner(c->widget)) {
        // Pages of the tab control: showing one brings it to the front; the tab control hides
        // the others itself.
        if (shown) t->setCurrentWidget(c->widget);
        // Asking to hide a page changes nothing; another page has to be shown in its place.
        return;
    }
    c->widget->setVisible(shown);
}

bool uiIsControlVisible(UiControl* c)
{
    if (!c || !c->widget) return false;
    if (QTabWidget* t = tabOwner(c->widget)) return t->currentWidget() == c->widget;
    // Looks at the control's own flag rather than isVisible(), so a control that is shown in a
    // window not yet on screen counts as visible.
    return !c->widget->isHidden();
}

UiRect uiControlBounds(UiControl* c)
{
    if (!c || !c->widget) return {};
    QWidget* top = c->widget->window();
    // Bounds are relative to the window, not to the direct parent, so controls in nested panes can
    // be compared with each other and with mouse positions.
    QPoint p = c->widget->mapTo(top, QPoint(0, 0));
    return {p.x(), p.y(), p.x() + c->widget->width(), p.y() + c->widget->height()};
}

void uiSetControlBounds(UiControl* c, const UiRect& r)
{
    if (!c || !c->widget) return;
    QWidget* parent = c->widget->parentWidget();
    // The reverse of uiControlBounds: window coordinates become those of the parent, which
    // setGeometry expects. Passing back the bounds just read leaves the control in place.
    QPoint p = parent ? parent->mapFrom(c->widget->window(), QPoint(r.left, r.top)) : QPoint(r.left, r.top);
    c->widget->setGeometry(p.x(), p.y(), r.width(), r.height());
}

void uiRedrawControl(UiControl* c)
{
    if (c && c->widget) c->widget->update();
}

void uiSetKeyboardFocus(UiControl* c)
{
    if (c && c->widget) {
        c->widget->setFocus(Qt::OtherFocusReason);
        return;
    }
    // A null control means that no control is to have the focus.
    if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
}

UiControl* uiKeyboardFocus(UiWindow* w)
{
    if (!w || !w->widget) return nullptr;
    // The window's own focus widget, which is remembered even while another window is active.
    QWidget* f = w->widget->focusWidget();
    // Focus may sit on an inner part of a control, so the search climbs until it reaches a widget
    // that has a record.
    for (; f && f != w->widget; f = f->parentWidget())
        if (UiControl* c = qtControlOf(f)) return c->window == w ? c : nullptr;
    return nullptr;
}

void uiSetHelpTag(UiControl* c, const std::string& text)
{
    if (c && c->widget) c->widget->setToolTip(qs(text));
}

namespace {
// Swallows tool tip events wherever it is installed, here on the application as a whole.
class ToolTipBlocker : public QObject {
public:
    bool eventFilter(QObject*, QEvent* e) override { return e->type() == QEvent::ToolTip; }
};
ToolTipBlocker* tipBlocker = nullptr;
}  // namespace

void uiSetHelpTagsEnabled(bool shown)
{
    helpTags = shown;
    if (!app) return;
    if (!tipBlocker) tipBlocker = new ToolTipBlocker;
    app->removeEventFilter(tipBlocker);
    // Qt runs the filter installed last first. The blocker therefore acts before AppFilter, which
    // would otherwise show the tip itself.
    if (!shown) app->installEventFilter(tipBlocker);
}
bool uiHelpTagsEnabled() { return helpTags; }

void uiSetLinkStyle(UiControl* c, int pointSize, UiColor color)
{
    if (!c || !c->widget) return;
    QFont f = c->widget->font();
    f.setPointSize(pointSize);
    c->widget->setFont(f);
    c->widget->setProperty("bvLinkColor", qcolor(color, 1));
    // The colour is built into the link's HTML, so the text has to be set again for it to show.
    uiSetControlText(c, uiGetControlText(c));
}

void uiSetSliderAction(UiControl* c, std::function<void(UiControl*)> action)
{
    if (!c) return;
    c->sliderAction = std::move(action);
    // With tracking on, the value changes during a drag, and those changes are what call the
    // action.
    if (auto* s = qobject_cast<QAbstractSlider*>(c->widget.data())) s->setTracking(true);
}

void uiSetScrollSteps(UiControl* c, int32_t line, int32_t page)
{
    if (!c) return;
    // Kept in the record as well, whatever the widget's class.
    c->lineStep = line;
    c->pageStep = page;
    if (auto* s = qobject_cast<QAbstractSlider*>(c->widget.data())) {
        s->setSingleStep(line);
        s->setPageStep(page);
    }
}

// The handler is called by ControlFilter, so it works for controls that hookControl gave such a
// filter on their own widget. An empty function returns the drawing to the widget.
void uiSetDrawHandler(UiControl* c, std::function<void(UiControl*, UiContext&, const UiRect&)> draw)
{
    if (!c) return;
    c->draw = std::move(draw);
    if (c->widget) c->widget->update();
}

// ---------------------------------------------------------------------------------------------
// Images

UiImage* uiNewImage(int width, int height)
{
    // The caller owns the image and releases it with uiDisposeImage.
    auto* img = new UiImage;
    // At least 1 by 1, because an image of no size is null and cannot be painted on.
    // uiImageFillVLines relies on the format's four bytes per pixel.
    img->image = QImage(std::max(1, width), std::max(1, height), QImage::Format_ARGB32_Premultiplied);
    // QImage does not clear its memory, so this gives it a defined start.
    img->image.fill(Qt::transparent);
    return img;
}
void uiDisposeImage(UiImage* img) { delete img; }
int uiImageWidth(UiImage* img) { return img ? img->image.width() : 0; }
int uiImageHeight(UiImage* img) { return img ? img->image.height() : 0; }
void uiDrawIntoImage(UiImage* img, const std::function<void(UiContext&)>& draw)
{
    if (!img) return;
    QPainter p(&img->image);
    // Context and painter end with this call, so the callback must not keep the reference.
    QtContext ctx(p);
    draw(ctx);
}
uint32_t uiImagePixel(UiImage* img, int x, int y)
{
    // Outside the image the result is 0, the same as for a fully transparent black pixel.
    if (!img || !img->image.valid(x, y)) return 0;
    return img->image.pixel(x, y);
}
void uiImageFillVLines(UiImage* img, UiColor c, const UiVLine* lines, int count)
{
    if (!img || img->image.isNull()) return;
    QImage& im = img->image;
    // The high byte of each 16-bit channel is kept, so 0xFFFF becomes 0xFF, and the alpha is
    // always opaque. Pixels are replaced, not blended.
    const uint32_t px = 0xff000000u | uint32_t(c.red >> 8) << 16 | uint32_t(c.green >> 8) << 8 | uint32_t(c.blue >> 8);
    uchar* bits = im.bits();  // 32-bit pixels (an opaque colour is the same premultiplied)
    // Rows may be padded, so stepping down goes by the stride and not by the width times 4.
    const qsizetype stride = im.bytesPerLine();
    const int w = im.width(), h = im.height();
    for (int i = 0; i < count; ++i) {
        const UiVLine& l = lines[i];
        // Columns outside the image are skipped; below, the rows are cut to its height.
        if (l.h < 0 || l.h >= w) continue;
        uchar* p = bits + 4 * qsizetype(l.h);
        // The bottom is exclusive: a line from -5 to 3 fills rows 0, 1 and 2. One whose top is not
        // above its bottom fills nothing.
        for (int y = std::max(0, l.top), end = std::min(h, l.bottom); y < end; ++y)
            *reinterpret_cast<uint32_t*>(p + y * stride) = px;
    }
}
int uiSaveImagePNG(UiImage* img, const std::string& path)
{
    if (!img) return -1;
    QDir().mkpath(QFileInfo(qs(path)).absolutePath());
    return img->image.save(qs(path), "PNG") ? 0 : -1;
}
UiImage* uiGrabWindowRect(UiWindow* w, const UiRect& r)
{
    if (!w || !w->widget) return nullptr;
    auto* img = new UiImage;
    // Brought to the same pixel format as the other images, since the grabbed one may differ. The
    // caller owns the result.
    img->image = w->widget->grab(QRect(r.left, r.top, r.width(), r.height())).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return img;
}

UiImage* uiFileIcon(const std::string& path)
{
    // Icons by kind (folder, or the file's suffix), so that a long list shares a few images.
    static std::map<QString, std::unique_ptr<UiImage>> icons;
    QFileInfo info(qs(path));
    // "/" cannot be a suffix, so folders never collide with files. Lower case lets a.PNG and b.png
    // share one icon.
    QString key = info.isDir() ? QStringLiteral("/") : info.suffix().toLower();
    auto& slot = icons[key];
    if (!slot) {
        static QFileIconProvider provider;
        QIcon icon = provider.icon(info);
        // The slot stays empty on failure, so the next call for this kind tries again.
        if (icon.isNull()) return nullptr;
        slot = std::make_unique<UiImage>();
        slot->image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    // The cache keeps ownership: callers must not pass this image to uiDisposeImage.
    return slot.get();
}

UiImage* uiGetColorIcon(int id)
{
    static std::map<int, std::unique_ptr<UiImage>> icons;
    // Each icon is read once and then shared; it belongs to the cache. A missing one gives null
    // and is looked for again next time.
    auto& slot = icons[id];
    if (!slot) {
        QImage im(QString(":/icons/%1.png").arg(id));
        if (im.isNull()) return nullptr;
        slot = std::make_unique<UiImage>();
        slot->image = im.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    return slot.get();
}

namespace {
bool loadCursor(int id, QCursor& out)
{
    QImage im(QString(":/cursors/%1.png").arg(id));
    if (im.isNull()) return false;
    // The hot spot is read from text entries in the PNG. Without them it is the centre: 16 for a
    // picture 32 wide.
    int hx = im.text("hotX").isEmpty() ? im.width() / 2 : im.text("hotX").toInt();
    int hy = im.text("hotY").isEmpty() ? im.height() / 2 : im.text("hotY").toInt();
    out = QCursor(QPixmap::fromImage(im), hx, hy);
    return true;
}
}  // namespace

bool uiHasCursor(int id) { return QFile::exists(QString(":/cursors/%1.png").arg(id)); }

void uiSetCursor(int id)
{
    if (!app || id == currentCursor) return;
    QCursor cur(Qt::ArrowCursor);
    // 0 means the plain arrow and needs no picture. An unknown id leaves both the cursor and the
    // remembered id as they were.
    if (id != 0 && !loadCursor(id, cur)) return;
    currentCursor = id;
    // Qt keeps override cursors on a stack. Changing the top one instead of pushing another keeps
    // the stack from growing with each call.
    if (QApplication::overrideCursor())
        QApplication::changeOverrideCursor(cur);
    else
        QApplication::setOverrideCursor(cur);
}

void uiResetCursor()
{
    if (!app) return;
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    // Matches the arrow, so a following uiSetCursor(0) has nothing to do.
    currentCursor = 0;
}

// ---------------------------------------------------------------------------------------------
// Menus

int uiInstallMenuBar(const std::string& name, UiWindow* w)
{
    if (descriptionFolder.isEmpty()) return -1;
    QFile f(descriptionFolder + "/" + qs(name) + ".ui");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    auto loader = makeLoader();
    QWidget* src = loader->load(&f, nullptr);
    auto* srcWin = qobject_cast<QMainWindow*>(src);
    // The description must hold a main window, since only that brings a menu bar; anything else is
    // deleted and refused.
    if (!srcWin || !srcWin->menuBar()) {
        delete src;
        return -1;
    }
    // The loaded window stays alive unseen, because it owns the menus and actions that the target
    // bar merely displays.
    menuBarSource = src;
    QMenuBar* target = nullptr;
    if (w && w->widget) {
        if (auto* mw = qobject_cast<QMainWindow*>(w->widget.data())) target = mw->menuBar();
    }
    barMenus.clear();
    for (QAction* a : srcWin->menuBar()->actions()) {
        QMenu* m = a->menu();
        if (!m) continue;
        barMenus.push_back(m);
        // Adding a menu does not transfer ownership. Without a target the menus are still
        // recorded, and their commands can be enabled and checked.
        if (target) target->addMenu(m);
    }
    for (QAction* a : allActions()) {
        uint32_t cmd = actionCommand(a);
        // Actions without a command code get no handler and no shortcut scope.
        if (!cmd) continue;
        a->setProperty("bvCommand", cmd);
        a->setShortcutContext(Qt::ApplicationShortcut);
        // An action's shortcut works only if some widget holds the action, so the window gets it
        // too. The application scope set above makes it work from the other windows as well.
        if (w && w->widget) w->widget->addAction(a);
        QObject::connect(a, &QAction::triggered, [a, cmd] {
            // The check mark belongs to the command (uiCheckCommand, uiCheckMenuItem): undo the
            // toggle the toolkit made, so that a command that fails or is not handled leaves it.
            if (a->isCheckable()) a->setChecked(!a->isChecked());
            if (!uiCommandHandlerSlot()) return;
            UiEvent e;
            e.kind = UiEventKind::command;
            e.command = cmd;
            // Loaded actions often belong to the form and not to their menu, so the bar's menus
            // are searched for the one that contains it.
            QMenu* m = qobject_cast<QMenu*>(a->parent());
            if (!m) {
                for (auto& bm : barMenus)
                    if (bm && bm->actions().contains(a)) m = bm;
            }
            if (m) {
                e.menu = qtWrapMenu(m, false);
                // Items count from 1, so the first action of the menu is reported as 1.
                e.menuItem = int(m->actions().indexOf(a)) + 1;
            }
            uiCommandHandlerSlot()(e);
        });
    }
    return 0;
}

UiMenu* uiMenuBarMenu(int index)
{
    // Menus of the bar count from 0, unlike the items within a menu.
    if (index < 0 || index >= int(barMenus.size()) || !barMenus[index]) return nullptr;
    return qtWrapMenu(barMenus[index], false);
}
int uiMenuBarMenuCount() { return int(barMenus.size()); }

// Owned by the caller, until it is attached as a submenu or to a popup.
UiMenu* uiNewMenu(const std::string& title) { return qtWrapMenu(new QMenu(qs(title)), true); }

void uiDisposeMenu(UiMenu* m)
{
    if (!m) return;
    auto it = std::find_if(menuRecords.begin(), menuRecords.end(), [&](auto& r) { return r.get() == m; });
    if (it == menuRecords.end()) return;
    // Only menus made by uiNewMenu and not attached since are deleted; for others just the record
    // goes. The pointer is null if Qt has already deleted the menu.
    if ((*it)->owned && (*it)->menu) (*it)->menu->deleteLater();
    menuRecords.erase(it);
}

int uiMenuItemCount(UiMenu* m) { return m && m->menu ? int(m->menu->actions().size()) : 0; }

void uiRemoveMenuItems(UiMenu* m, int from)
{
    if (!m || !m->menu || from < 1) return;
    QList<QAction*> actions = m->menu->actions();
    // Runs backwards over a copy of the list: with five items and from = 3, items 5, 4 and 3 go.
    for (int i = int(actions.size()); i >= from; --i) {
        QAction* a = actions[i - 1];
        m->menu->removeAction(a);
        // Actions the menu made itself go with it; ones from the interface description stay
        // with their owner.
        if (a->parent() == m->menu) a->deleteLater();
    }
}

// Adds an item and returns its number, which equals the new item count, or 0 without a menu. "-"
// makes a separator, and a leading "(" makes a disabled item: "(None" shows as a greyed None.
int uiAppendMenuItem(UiMenu* m, const std::string& text, uint32_t command)
{
    if (!m || !m->menu) return 0;
    QAction* a;
    if (text == "-") {
        a = m->menu->addSeparator();
    } else {
        bool disabled = !text.empty() && text[0] == '(';
        a = m->menu->addAction(mnemonicSafe(disabled ? text.substr(1) : text));
        if (disabled) a->setEnabled(false);
    }
    // Kept on the action, where actionCommand reads it back when the item is chosen or looked up.
    if (command) a->setProperty("bvCommand", command);
    return int(m->menu->actions().size());
}

static QAction* menuAction(UiMenu* m, int index)
{
    if (!m || !m->menu) return nullptr;
    auto acts = m->menu->actions();
    // Item numbers run from 1 to the count, separators included; anything else gives null, which
    // callers treat as no item.
    if (index < 1 || index > int(acts.size())) return nullptr;
    return acts[index - 1];
}

void uiSetMenuItemSubmenu(UiMenu* m, int index, UiMenu* sub)
{
    QAction* a = menuAction(m, index);
    if (a && sub && sub->menu) {
        a->setMenu(sub->menu);
        // The menu is now part of another, so uiDisposeMenu on its record no longer deletes it.
        sub->owned = false;
    }
}
std::string uiGetMenuItemText(UiMenu* m, int index)
{
    QAction* a = menuAction(m, index);
    return a ? plainText(a->text()) : std::string();
}
void uiSetMenuItemText(UiMenu* m, int index, const std::string& text)
{
    // Here "-" and "(" are ordinary characters; only uiAppendMenuItem gives them a meaning.
    if (QAction* a = menuAction(m, index)) a->setText(mnemonicSafe(text));
}
uint32_t uiGetMenuItemCommand(UiMenu* m, int index) { return actionCommand(menuAction(m, index)); }
void uiEnableMenuItem(UiMenu* m, int index, bool e)
{
    if (QAction* a = menuAction(m, index)) a->setEnabled(e);
}
bool uiIsMenuItemEnabled(UiMenu* m, int index)
{
    QAction* a = menuAction(m, index);
    return a && a->isEnabled();
}
void uiCheckMenuItem(UiMenu* m, int index, bool c)
{
    if (QAction* a = menuAction(m, index)) {
        // Qt ignores setChecked on an action that is not checkable, so this comes first, even for
        // unchecking.
        a->setCheckable(true);
        a->setChecked(c);
    }
}
bool uiIsMenuItemChecked(UiMenu* m, int index)
{
    QAction* a = menuAction(m, index);
    return a && a->isChecked();
}
void uiEnableCommand(uint32_t command, bool enabled)
{
    // Applies to each action with this command, in the bar and in popups alike, whereas
    // uiCheckCommand stops at the first.
    for (QAction* a : allActions())
        if (actionCommand(a) == command) a->setEnabled(enabled);
}
bool uiIsCommandEnabled(uint32_t command)
{
    for (QAction* a : allActions())
        if (actionCommand(a) == command) return a->isEnabled();
    // An unknown command counts as disabled.
    return false;
}
int uiCheckCommand(uint32_t command, bool checked)
{
    for (QAction* a : allActions())
        if (actionCommand(a) == command) {
            a->setCheckable(true);
            a->setChecked(checked);
            return 0;
        }
    // Tells the caller that no known menu has the command.
    return -1;
}
bool uiIsCommandChecked(uint32_t command)
{
    for (QAction* a : allActions())
        if (actionCommand(a) == command) return a->isChecked();
    return false;
}
bool uiHasCommand(uint32_t command)
{
    for (QAction* a : allActions())
        if (actionCommand(a) == command) return true;
    return false;
}

UiMenu* uiGetPopupMenu(UiControl* p) { return p ? p->popup : nullptr; }

void uiSetPopupMenu(UiControl* p, UiMenu* m)
{
    if (!p || !p->widget || !m || !m->menu) return;
    UiMenu* old = p->popup;
    // Setting the same menu again would connect it twice and then delete it below, so nothing is
    // done.
    if (old == m) return;
    QMenu* qm = m->menu;
    // The button takes the menu over, so uiDisposeMenu must no longer delete it.
    m->owned = false;
    if (auto* tb = qobject_cast<QToolButton*>(p->widget.data())) tb->setMenu(qm);
    if (auto* pb = qobject_cast<QPushButton*>(p->widget.data())) pb->setMenu(qm);
    // Passing the window flags keeps the menu a popup window; setParent without them would turn it
    // into an ordinary child inside the button.
    qm->setParent(p->widget, qm->windowFlags());
    p->popup = m;
    QObject::connect(qm, &QMenu::triggered, [p](QAction* a) { popupChosen(p, a); });
    if (old) {
        // The previous menu and its record are removed, so UiMenu pointers to it must not be used
        // after this call.
        if (old->menu) old->menu->deleteLater();
        auto it = std::find_if(menuRecords.begin(), menuRecords.end(), [&](auto& r) { return r.get() == old; });
        if (it != menuRecords.end()) menuRecords.erase(it);
    }
}

// ---------------------------------------------------------------------------------------------
// Events

void uiSetWindowHandler(UiWindow* w, UiEventHandler h)
{
    // A window has one handler, and a new one replaces it; filters add up instead and run before
    // it.
    if (w) w->handler = std::move(h);
}
void uiAddWindowFilter(UiWindow* w, UiEventHandler h)
{
    if (w) w->filters.push_back(std::move(h));
}
int uiDeliverWindowEvent(const UiEvent& e)
{
    // An event that names only a control goes to that control's window. With neither, qtDeliver
    // returns -1.
    UiWindow* w = e.window ? e.window : (e.control ? e.control->window : nullptr);
    return qtDeliver(w, e);
}

int uiInstallTimer(double firstSeconds, double intervalSeconds, std::function<void()> fire)
{
    int id = nextTimerID++;
    auto* t = new QTimer;
    t->setTimerType(Qt::PreciseTimer);
    // Held through the connection, so the callback lives exactly as long as the timer can fire.
    auto f = std::make_shared<std::function<void()>>(std::move(fire));
    QObject::connect(t, &QTimer::timeout, [t, f, intervalSeconds] {
        // The first delay may differ from the rest: with 0.5 and 0.02 the timer starts at 500 ms
        // and switches to 20 ms when it first fires.
        if (t->interval() != int(intervalSeconds * 1000)) t->setInterval(int(intervalSeconds * 1000));
        (*f)();
    });
    timers[id] = t;
    t->start(int(firstSeconds * 1000));
    return id;
}

void uiRemoveTimer(int id)
{
    auto it = timers.find(id);
    // An unknown or already removed id is ignored.
    if (it == timers.end()) return;
    it->second->stop();
    // A callback may remove its own timer, so the object must not be deleted while its signal is
    // still being handled.
    it->second->deleteLater();
    timers.erase(it);
}

uint32_t uiModifierKeys()
{
    if (app && std::this_thread::get_id() == mainThreadID) {
        uint32_t m = qtModifiers(QGuiApplication::queryKeyboardModifiers());
        // Joins what the keyboard reports now with what the last events noted. Other threads get
        // the noted part alone.
        return m | uiNotedModifiers();
    }
    return uiNotedModifiers();
}

bool uiMouseButtonDown()
{
    bool down;
    // A state scripted by a test takes precedence over the real mouse, as in uiMousePosition.
    if (uiTestMouseButtonDown(&down)) return down;
    return app && QGuiApplication::mouseButtons() != Qt::NoButton;
}

UiPoint uiMousePosition(UiWindow* w)
{
    UiPoint scripted;
    if (uiTestMousePosition(w, &scripted)) return scripted;
    QPoint p = QCursor::pos();
    // With a window the position is relative to it; without one it stays in screen coordinates.
    if (w && w->widget) p = w->widget->mapFromGlobal(p);
    return {p.x(), p.y()};
}

bool uiIsFrontProcess() { return QApplication::activeWindow() != nullptr; }

int uiKeyLayoutCharacter(int keyCode, char32_t* character)
{
    // The virtual key codes are given to the keys Qt reports, which carry the layout's symbols
    // already: the key a code stands for is the first unshifted Qt key that maps to it.
    if (!QApplication::instance()) return -1;
    static const std::pair<int, char32_t> controls[] = {
        {Qt::Key_Return, U'\r'}, {Qt::Key_Tab, U'\t'}, {Qt::Key_Space, U' '}, {Qt::Key_Backspace, U'\b'},
        {Qt::Key_Escape, U'\x1b'}, {Qt::Key_Delete, U'\x7f'},
    };
    *character = 0;
    for (auto& [q, c] : controls)
        if (qtMacKeyCode(q) == keyCode) return *character = c, 0;
    for (char32_t c : std::u32string_view(U"abcdefghijklmnopqrstuvwxyz0123456789',-./;=[\\]`")) {
        int q = c >= U'a' && c <= U'z' ? int(c - U'a' + U'A') : int(c);  // Qt keys of letters are capitals
        // Qt's codes for digits and punctuation equal their ASCII values. Code 0x00 finds the A
        // key and gives "a"; 0x12 gives "1".
        if (qtMacKeyCode(q) == keyCode) return *character = c, 0;
    }
    return 0;
}
void uiMakeFrontProcess()
{
    for (auto& w : windows)
        if (w->widget && w->widget->isVisible() && !w->overlay) {
            // Takes the first window in order of creation that is on screen and not an overlay.
            w->widget->activateWindow();
            return;
        }
}
int uiOpenURL(const std::string& url) { return QDesktopServices::openUrl(QUrl(qs(url))) ? 0 : -1; }
void uiBeep() { QApplication::beep(); }

// ---------------------------------------------------------------------------------------------
// Alerts

namespace {
// Open dialogs: folders always, files when the request's filter accepts them.
class FileFilterProxy : public QSortFilterProxyModel {
public:
    FileFilterProxy(std::function<bool(const std::string&)> accept, QObject* parent)
        : QSortFilterProxyModel(parent), accept_(std::move(accept))
    {
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        auto* fs = qobject_cast<QFileSystemModel*>(sourceModel());
        // With any other kind of source model there are no file paths to test, so each row is let
        // through.
        if (!fs) return true;
        QModelIndex i = fs->index(row, 0, parent);
        if (fs->isDir(i)) return true;
        // Each file is asked once (the filter may read it).
        QString path = fs->filePath(i);
        auto it = cache_.find(path);
        // Remembered by path for the life of the proxy, so scrolling and sorting again do not
        // repeat the question.
        if (it == cache_.end()) it = cache_.emplace(path, accept_(ss(path))).first;
        return it->second;
    }

private:
    std::function<bool(const std::string&)> accept_;
    // Mutable because Qt declares filterAcceptsRow const.
    mutable std::map<QString, bool> cache_;
};

// An alert over the main window (it stays in front of it), centred once it has the size it
// takes for its texts: a message box works that out as it is shown.
class AlertBox : public QMessageBox {
public:
    AlertBox() : QMessageBox(placementAnchor(nullptr)) {}

protected:
    void showEvent(QShowEvent* e) override
    {
        // The base class sets the final size here, so centring before it would use the wrong one.
        QMessageBox::showEvent(e);
        centreWindow(this);
    }
};

// Builds the box and fills out with its buttons, null where the request names none. The buttons
// belong to the box and are valid only as long as it is.
std::unique_ptr<AlertBox> makeBox(const UiAlertRequest& r, QAbstractButton* out[3])
{
    auto box = std::make_unique<AlertBox>();
    box->setIcon(r.kind == UiAlertRequest::stop ? QMessageBox::Critical : QMessageBox::Warning);
    box->setWindowTitle("Brevolta");
    box->setText(qs(r.message));
    if (!r.detail.empty()) box->setInformativeText(qs(r.detail));
    QMessageBox::ButtonRole roles[3] = {QMessageBox::AcceptRole, QMessageBox::RejectRole, QMessageBox::DestructiveRole};
    for (int i = 0; i < 3; ++i) {
        out[i] = nullptr;
        std::string t = r.buttons[i];
        // The first button is always there, so an alert can be answered even if the request names
        // no buttons.
        if (i == 0 && t.empty()) t = "OK";
        if (t.empty()) continue;
        out[i] = box->addButton(mnemonicSafe(t), roles[i]);
    }
    // Requests count buttons from 1: a default of 2 gives index 1, and 0 or 9 are pulled to the
    // first or the last. If that button is absent, the box picks its own default.
    int d = std::clamp(r.defaultButton, 1, 3) - 1;
    if (out[d]) box->setDefaultButton(qobject_cast<QPushButton*>(out[d]));
    // For a prompt, Escape and the close box act as the second button.
    if (r.kind == UiAlertRequest::prompt && out[1]) box->setEscapeButton(out[1]);
    return box;
}
}  // namespace

namespace {

// A file dialog whose Open takes every selected file and folder as they stand (a plain one
// opens a selected folder instead of choosing it).
class ObjectsDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    // The paths taken by the last accept. They are read after exec, since selectedFiles may not
    // match the selection in the views.
    QStringList chosen;

    void accept() override
    {
        chosen.clear();
        // Only the view that is on screen counts. Both are found by the names Qt's own dialog
        // gives them, which is why chooseObjects rules out the platform's dialog.
        if (auto* view = findChild<QListView*>("listView"); view && view->isVisible()) collect(view);
        if (auto* view = findChild<QTreeView*>("treeView"); view && view->isVisible() && chosen.isEmpty()) collect(view);
        if (chosen.isEmpty()) {
            // Nothing selected in the views: a name typed into the file name field.
            for (const QString& f : selectedFiles())
                if (QFileInfo::exists(f)) chosen << f;
        }
        // Calls QDialog::accept directly, because QFileDialog's version would enter a selected
        // folder. With nothing chosen the dialog stays open.
        if (!chosen.isEmpty()) QDialog::accept();
    }

private:
    void collect(QAbstractItemView* view)
    {
        // One index per row, taken from the first column; otherwise a file would be listed once
        // for each column in the detailed view.
        for (const QModelIndex& i : view->selectionModel()->selectedRows(0)) {
            QString path = i.data(QFileSystemModel::FilePathRole).toString();
            if (!path.isEmpty()) chosen << path;
        }
    }
};

std::vector<std::string> chooseObjects(const UiAlertRequest& r)
{
    ObjectsDialog dialog(nullptr, qs(r.message), qs(r.defaultFolder));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    if (r.fileFilter) dialog.setProxyModel(new FileFilterProxy(r.fileFilter, &dialog));
    if (!r.places.empty()) {
        QList<QUrl> places = dialog.sidebarUrls();
        // Added after the dialog's own places, which stay.
        for (const std::string& p : r.places) places << QUrl::fromLocalFile(qs(p));
        dialog.setSidebarUrls(places);
        // Room for the places' names beside the file list.
        if (auto* split = dialog.findChild<QSplitter*>("splitter")) split->setSizes({150, 470});
    }
    // Comes after setFileMode, which sets the views' selection mode itself.
    for (auto* view : dialog.findChildren<QAbstractItemView*>()) view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The dialog names its button "Open" when a folder is selected; here it chooses the folder.
    QObject::connect(&dialog, &QFileDialog::currentChanged, &dialog, [&dialog] {
        // Deferred, so it runs after the dialog has put its own text on the button.
        QTimer::singleShot(0, &dialog, [&dialog] {
            if (auto* box = dialog.findChild<QDialogButtonBox*>())
                for (QAbstractButton* b : box->buttons())
                    if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) b->setText(QStringLiteral("Choose"));
        });
    });
    std::vector<std::string> out;
    // After a cancel the list stays empty, which uiRunAlert reports as button 0.
    if (dialog.exec() == QDialog::Accepted)
        for (const QString& p : dialog.chosen) out.push_back(ss(p));
    return out;
}

}  // namespace

UiAlertAnswer uiRunAlert(const UiAlertRequest& r, bool* ok)
{
    if (ok) *ok = true;
    // Recorded before a test can answer, so scripted alerts are recorded as well.
    uiRecordAlert(r);
    if (uiHasTestResponder()) return uiAskTestResponder(r);
    UiAlertAnswer a;
    if (!app) {
        // An alert before the interface exists (the folders at start-up): said on standard
        // error first, in case no display can be opened, then shown.
        std::fprintf(stderr, "%s%s%s\n", r.message.c_str(), r.detail.empty() ? "" : " -- ", r.detail.c_str());
        // Static, because the application keeps using argc and argv long after this function has
        // returned.
        static int argc = 1;
        static char name[] = "brevolta";
        static char* argv[] = {name, nullptr};
        uiInitApplication(argc, argv);
    }
    if (dismissAlerts.load() && !loopRunning) return a;  // quitting before the loop ran
    if (r.kind == UiAlertRequest::save) {
        QString p = QFileDialog::getSaveFileName(placementAnchor(nullptr), qs(r.message), qs(r.defaultFolder) + "/" + qs(r.defaultName));
        // Button 1 with a path means a choice was made; after a cancel the answer keeps its
        // default values.
        if (!p.isEmpty()) a.button = 1, a.path = ss(p);
        return a;
    }
    if (r.kind == UiAlertRequest::openFile) {
        QFileDialog d(placementAnchor(nullptr), qs(r.message), qs(r.defaultFolder));
        d.setFileMode(QFileDialog::ExistingFile);
        d.setAcceptMode(QFileDialog::AcceptOpen);
        // The file filter needs the dialog's own file list (a platform dialog takes no proxy).
        d.setOption(QFileDialog::DontUseNativeDialog, true);
        if (r.fileFilter) d.setProxyModel(new FileFilterProxy(r.fileFilter, &d));
        // The kind is only a label in the dialog: its pattern admits each file, and the choice is
        // left to the proxy above.
        if (!r.fileKind.empty()) d.setNameFilter(qs(r.fileKind) + " (*)");
        if (!r.defaultName.empty()) d.selectFile(qs(r.defaultName));
        if (d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()) a.button = 1, a.path = ss(d.selectedFiles().first());
        return a;
    }
    if (r.kind == UiAlertRequest::chooseFolder) {
        QString p = QFileDialog::getExistingDirectory(placementAnchor(nullptr), qs(r.message), qs(r.defaultFolder));
        if (!p.isEmpty()) a.button = 1, a.path = ss(p);
        return a;
    }
    if (r.kind == UiAlertRequest::chooseObjects) {
        a.paths = chooseObjects(r);
        a.button = a.paths.empty() ? 0 : 1;
        return a;
    }
    QAbstractButton* buttons[3];
    auto box = makeBox(r, buttons);
    // Blocks until the alert is answered while events are still handled, so other code can run in
    // the meantime.
    box->exec();
    QAbstractButton* clicked = box->clickedButton();
    for (int i = 0; i < 3; ++i)
        if (clicked && clicked == buttons[i]) a.button = i + 1;
    return a;
}

int uiGrabAlertPicture(const UiAlertRequest& r, const std::string& path)
{
    if (!app) return -1;
    QAbstractButton* buttons[3];
    auto box = makeBox(r, buttons);
    // Shown without exec, so nobody has to answer. Processing events once lets the box lay itself
    // out before it is drawn into the picture.
    box->show();
    QCoreApplication::processEvents();
    QDir().mkpath(QFileInfo(qs(path)).absolutePath());
    bool saved = box->grab().save(qs(path), "PNG");
    box->hide();
    return saved ? 0 : -1;
}
