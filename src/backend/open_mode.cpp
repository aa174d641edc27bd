// Mode parsing (see open_mode.h).
#include "backend/open_mode.h"

#include <fcntl.h>

#include <stdexcept>

namespace velostrom {

namespace {

// Turns a mode string into open(2) flags and an append flag. Both entry points reduce the string
// to five booleans and check them before choosing, so they reject the same strings, and neither
// the order nor the repetition of characters matters.
struct ModeChars {
    bool plus, r, w, a, x;
    explicit ModeChars(const std::string &mode)
        : plus(has(mode, '+')), r(has(mode, 'r')), w(has(mode, 'w')), a(has(mode, 'a')),
          x(has(mode, 'x')) {}
    static bool has(const std::string &mode, char c) { return mode.find(c) != std::string::npos; }

    void check() const {
        if (x && w)
            throw std::invalid_argument("Invalid mode: cannot combine x and w");
        if (!x && !r && !w && !a)
            throw std::invalid_argument("Invalid mode: missing mode character");
    }
};

} // namespace

OpenMode parse_mode(const std::string &mode) {
    const ModeChars m(mode);
    m.check();
    // The access of the rows that may write: "w" gives O_WRONLY and "w+" O_RDWR. Plain "r" reaches
    // the last return, which picks O_RDONLY itself.
    const int access = m.plus ? O_RDWR : O_WRONLY;
    // First matching row wins: 'x' before 'r', 'w' before 'r' and 'a'.
    if (m.x && m.a)
        return {access | O_CREAT | O_APPEND, true};
    if (m.x)
        return {access | O_CREAT | O_EXCL, false};
    if (!m.r && !m.w) // 'a' alone
        return {access | O_CREAT | O_APPEND, true};
    if (m.w)
        return {access | O_CREAT | O_TRUNC, m.a};
    if (m.a) // 'r' and 'a'
        return {access | O_CREAT | O_APPEND, true};
    return {m.plus ? O_RDWR : O_RDONLY, false};
}

bool parse_adopted_mode(const std::string &mode) {
    const ModeChars m(mode);
    m.check();
    // '+' changes nothing here.
    return m.a;
}

} // namespace velostrom
