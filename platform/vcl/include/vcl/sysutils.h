// The class library's exception classes: Exception, the base of every error
// the library raises, and the errors of its ini-file and registry classes.
#pragma once

#include <string>
#include <utility>

class Exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    virtual ~Exception() = default;
    [[nodiscard]] const std::string& Message() const { return message_; }

private:
    std::string message_;
};

// Raised by TIniFile when the profile functions refuse a write or an erase.
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

// Raised by TRegistry when a value cannot be written.
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};
