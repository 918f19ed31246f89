#pragma once
// QuorvanticError: the one exception the filter engine raises. Its name is always
// "Quorvantic Error"; the reason is the short message the callers show in their alert.

#include <stdexcept>
#include <string>

class QuorvanticError : public std::runtime_error {
public:
    explicit QuorvanticError(const std::string& reason) : std::runtime_error(reason) {}

    static constexpr const char* kName = "Quorvantic Error";
    const char* name() const noexcept { return kName; }
    std::string reason() const { return what(); }
};
