#pragma once
// The browser's class runtime: class objects by name, with posing.

#include <map>
#include <string>

#include "plugin/host/host_api.h"

namespace qvhost {

class ClassRegistry : public Runtime {
public:
    // Registers a class of the browser's own (replacing nothing that is already there).
    void registerClass(Class* cls);
    Class* classNamed(const std::string& name) const override;
    bool poseAsClass(Class* subclass, const std::string& name) override;

    // The class in place under name, as the interface the caller expects (null when none).
    template <class T>
    T* lookup(const std::string& name) const {
        return static_cast<T*>(classNamed(name));
    }

private:
    std::map<std::string, Class*> classes_;
};

}  // namespace qvhost
