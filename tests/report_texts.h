// The reader's fault texts as the reports must give them, under both rule
// sets: one table for the unit tests and the reader's fuzz driver.
//
// In a text, %d stands for the item, %c for the character at which a
// malformed value stopped, %s for the value as read, %u for the unit, %m for
// the system's text of "no memory" and %n for its error number.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "reader.h"

namespace expected {

struct FaultText {
    mk::Fault fault;
    const char* windows;   // the reason line's reason
    const char* gnulinux;  // the report line
    int level;             // the Linux exit status
};

inline constexpr FaultText fault_texts[] = {
    {mk::Fault::bad_integer, "Bad integer for item %d in list input",
     "Invalid decimal character %c was detected (unit=%u).", 4},
    {mk::Fault::integer_overflow, "Integer overflow while reading item %d",
     "The number %s is out of range for a 32-bit INTEGER (unit=%u).", 4},
    {mk::Fault::zero_repeat, "Zero repeat count in item %d of list input",
     "A bad repeat count was found in a numeric field (unit=%u).", 8},
    {mk::Fault::repeat_overflow, "Repeat count overflow in item %d of list input",
     "A bad repeat count was found in a numeric field (unit=%u).", 8},
    {mk::Fault::read_type, "Read type INTEGER where REAL was expected for item %d",
     "An INTEGER value was repeated into a REAL item (unit=%u).", 8},
    {mk::Fault::bad_real, "Bad real number in item %d of list input",
     "Invalid character %c was detected in a REAL value (unit=%u).", 4},
    {mk::Fault::float_read, "Error during floating point read", "A REAL value holds no digits (unit=%u).", 4},
    {mk::Fault::no_memory, "%m", "%m (read, errno=%n, unit=%u).", 8},
    {mk::Fault::real_range, "Real value out of range in item %d of list input",
     "The REAL value %s is out of range (unit=%u).", 8},
    {mk::Fault::quoted_value, "Quoted value in item %d of list input",
     "A quoted value was found in a numeric field (unit=%u).", 8},
    {mk::Fault::parenthesised_value, "Parenthesised value in item %d of list input",
     "A parenthesised value was found in a numeric field (unit=%u).", 8},
};

inline const FaultText* text_of(mk::Fault f) {
    for (const FaultText& t : fault_texts)
        if (t.fault == f) return &t;
    return nullptr;
}

// The text with the details of a read's fault filled in.
inline std::string filled(const char* text, const mk::ReadResult& r, int unit) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%' || p[1] == '\0') {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'd': out += std::to_string(r.item); break;
        case 'c':
            if (r.bad_char >= 0) out += static_cast<char>(r.bad_char);
            break;
        case 's': out += r.text; break;
        case 'u': out += std::to_string(unit); break;
        case 'm': out += std::strerror(ENOMEM); break;
        case 'n': out += std::to_string(ENOMEM); break;
        default: out += *p;
        }
    }
    return out;
}

inline std::string windows_reason(const mk::ReadResult& r) {
    const FaultText* t = text_of(r.fault);
    return t ? filled(t->windows, r, 0) : std::string();
}

}  // namespace expected
