#pragma once
// A test responder that answers every alert, prompt and dialog the way a test says, and keeps
// what was asked. Installed by install(), removed with the object.

#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace bvtest {

struct AlertAnswers {
    std::vector<UiAlertRequest> asked;
    int promptAnswer = 1;    // the button prompts answer with
    std::string dialogPath;  // what save, open and folder dialogs choose ("" chooses nothing)

    void install()
    {
        uiSetTestResponder([this](const UiAlertRequest& r) {
            asked.push_back(r);
            UiAlertAnswer a;
            a.button = r.kind == UiAlertRequest::prompt ? promptAnswer : 1;
            a.path = dialogPath;
            return a;
        });
    }
    ~AlertAnswers() { uiSetTestResponder(nullptr); }

    // What was asked of one kind, in order.
    std::vector<UiAlertRequest> of(UiAlertRequest::Kind kind) const
    {
        std::vector<UiAlertRequest> out;
        for (const UiAlertRequest& r : asked)
            if (r.kind == kind) out.push_back(r);
        return out;
    }
};

}  // namespace bvtest
