// The main window and command dispatch.

#include "app/ui.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "platform/ui/ui.h"

int32_t currentPane = kPaneSongs;
int32_t helpTagsShown = 1;
int32_t previewTipShown = 0;
UiWindow* mainWindow = nullptr;

namespace {
std::string resourcesPathOverride;
}

std::string uiResourcesPath()
{
    if (!resourcesPathOverride.empty()) return resourcesPathOverride;
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "../Resources";
    buf[n] = 0;
    std::filesystem::path exe(buf);
    return (exe.parent_path() / ".." / "Resources").lexically_normal().string();
}

void setUiResourcesPath(const std::string& path) { resourcesPathOverride = path; }
