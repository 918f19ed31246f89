#include "plugin/host/runtime.h"

namespace qvhost {

void ClassRegistry::registerClass(Class* cls) {
    if (cls) classes_.emplace(cls->name(), cls);
}

Class* ClassRegistry::classNamed(const std::string& name) const {
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second;
}

bool ClassRegistry::poseAsClass(Class* subclass, const std::string& name) {
    auto it = classes_.find(name);
    if (it == classes_.end() || !subclass) return false;
    // Already in the chain of classes standing under this name: posing again would make the
    // class its own superclass.
    for (Class* c = it->second; c; c = c->superclass())
        if (c == subclass) return true;
    subclass->setSuperclass(it->second);
    it->second = subclass;
    return true;
}

}  // namespace qvhost
