/*
 * Builds a window from a Qt Designer file and wires its controls to methods by name. loadNib first
 * hands the named objects to the owner as outlets, then connects each control that has an "action"
 * property, so a later click or Return reaches sendAction, which invokes the named method on the
 * control's target. Menus get a validator that asks the same targets, at each opening, which items
 * to enable.
 */
#include "plugin/host/nib.h"

#include <QAbstractButton>
#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QMetaMethod>
#include <QUiLoader>

namespace qvhost {
namespace {

// Cuts the name at the first colon: "goHome:" gives "goHome", the bare name invokeMethod expects.
// A missing property gives an empty name, which sendAction turns down.
QByteArray selectorName(const QObject* control) {
    QByteArray action = control->property("action").toByteArray();
    int colon = action.indexOf(':');
    return colon >= 0 ? action.left(colon) : action;
}

}  // namespace

bool sendAction(QObject* control, const std::function<void(const QString&)>& log) {
    QByteArray name = selectorName(control);
    QObject* target = targetOf(control);
    if (name.isEmpty() || !target) return false;
    // The method must be a slot or Q_INVOKABLE taking one QObject*. The direct connection runs it
    // before sendAction returns.
    bool ok = QMetaObject::invokeMethod(target, name.constData(), Qt::DirectConnection, Q_ARG(QObject*, control));
    if (!ok && log) log(QStringLiteral("no action %1 in %2").arg(QString::fromLatin1(name), target->metaObject()->className()));
    return ok;
}

void validateMenuItems(QMenu* menu) {
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || a->property("action").isNull()) continue;
        QObject* target = targetOf(a);
        if (!target) continue;
        const QMetaObject* mo = target->metaObject();
        // Targets without a validator leave the item's enabled state as it was.
        if (mo->indexOfMethod("validateMenuItem(QObject*)") < 0) continue;
        bool enabled = true;
        if (QMetaObject::invokeMethod(target, "validateMenuItem", Qt::DirectConnection, Q_RETURN_ARG(bool, enabled),
                                      Q_ARG(QObject*, a)))
            a->setEnabled(enabled);
    }
}

void installMenuValidation(QMenu* menu) {
    // The property marks the menu as done, so a second call adds no second connection.
    if (menu->property("qvValidates").toBool()) return;
    menu->setProperty("qvValidates", true);
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu] { validateMenuItems(menu); });
}

QWidget* loadNib(const QString& path, NibOwner* owner, const std::function<void(const QString&)>& log) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    QUiLoader loader;
    QWidget* top = loader.load(&file, nullptr);
    if (!top) {
        if (log) log(QStringLiteral("cannot load interface file %1: %2").arg(path, loader.errorString()));
        return nullptr;
    }
    QObject* ownerTarget = owner ? owner->nibTarget() : nullptr;
    QList<QObject*> objects = top->findChildren<QObject*>();
    // findChildren leaves out the root, which may have a name or an action of its own.
    objects.prepend(top);
    for (QObject* obj : objects) {
        if (owner && !obj->objectName().isEmpty()) owner->setOutlet(obj->objectName(), obj);
        if (obj->property("action").isNull()) continue;
        // A target that is already set wins over the owner's.
        if (!targetOf(obj)) setTarget(obj, ownerTarget);
        if (auto* action = qobject_cast<QAction*>(obj)) {
            // log is captured by value because the connection outlives this call and its reference
            // parameter.
            QObject::connect(action, &QAction::triggered, action, [action, log] { sendAction(action, log); });
        } else if (auto* button = qobject_cast<QAbstractButton*>(obj)) {
            QObject::connect(button, &QAbstractButton::clicked, button, [button, log] { sendAction(button, log); });
        } else if (auto* edit = qobject_cast<QLineEdit*>(obj)) {
            QObject::connect(edit, &QLineEdit::returnPressed, edit, [edit, log] { sendAction(edit, log); });
        }
    }
    for (QMenu* menu : top->findChildren<QMenu*>()) installMenuValidation(menu);
    // Comes last, so the owner wakes with its outlets set and its actions connected.
    if (owner) owner->awakeFromNib();
    return top;
}

}  // namespace qvhost
