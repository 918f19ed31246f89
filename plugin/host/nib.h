#pragma once
// Nibs: Qt Designer .ui files loaded at run time, outlets and actions connected
// by name (see NibOwner in host_api.h).

#include <QMenu>
#include <QString>
#include <QWidget>

#include <functional>

#include "plugin/host/host_api.h"

namespace qvhost {

// Loads the .ui file at path with owner; null when the file cannot be read or parsed.
// log receives a line for an action the target does not have.
QWidget* loadNib(const QString& path, NibOwner* owner, const std::function<void(const QString&)>& log = {});

// Sends a control's action (its "action" property) to its target with the control as sender.
bool sendAction(QObject* control, const std::function<void(const QString&)>& log = {});

// Before a menu shows: every item whose target has validateMenuItem(QObject*) is enabled as
// that answers. The nib loader and the browser's menus install this on aboutToShow.
void validateMenuItems(QMenu* menu);
void installMenuValidation(QMenu* menu);

}  // namespace qvhost
