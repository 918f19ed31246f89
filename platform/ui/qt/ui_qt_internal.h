#pragma once
// The Qt backend's records behind the opaque handles of platform/ui/ui.h.

#include <QAbstractItemModel>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/ui/ui.h"

class ListModel;

struct UiControl {
    uint32_t signature = 0;
    int id = 0;
    UiWindow* window = nullptr;
    QPointer<QWidget> widget;
    UiMenu* popup = nullptr;  // 'pmnu'
    int popupValue = 1;
    std::function<void(UiControl*)> sliderAction;
    std::function<void(UiControl*, UiContext&, const UiRect&)> draw;
    ListModel* model = nullptr;  // 'dbrw'
    int32_t lineStep = 1, pageStep = 10;
};

struct UiWindow {
    std::string name;
    QPointer<QWidget> widget;
    std::map<std::pair<uint32_t, int>, std::unique_ptr<UiControl>> controls;
    UiEventHandler handler;
    std::vector<UiEventHandler> filters;
    QObject* filter = nullptr;
    QSize lastSize;
    bool overlay = false;
    bool placed = false;  // shown once, or given its bounds: the window stays where it is
};

struct UiMenu {
    QPointer<QMenu> menu;
    bool owned = true;
};

struct UiImage {
    QImage image;
};

// Delivers an event to the window's filters and handler. Returns the handler's result.
int qtDeliver(UiWindow* w, UiEvent e);
UiWindow* qtWindowOf(QWidget* widget);
UiControl* qtControlOf(QWidget* widget);
uint32_t qtModifiers(Qt::KeyboardModifiers m);
int qtMacKeyCode(int qtKey);
UiMenu* qtWrapMenu(QMenu* m, bool owned);
