/*
 * Parses and formats command-line flags. FlagSet owns Flag records made by the typed registration
 * methods; each method writes the default into the caller's variable at once and installs a set
 * callback that parses text into that variable. FlagView searches several FlagSets in the order
 * they were included, so an earlier set wins a name clash. FlagView::parse walks the arguments,
 * applies each flag through setFlag (which marks it changed and wraps errors) and returns the
 * positional arguments. flagUsages renders aligned help lines from the flag records.
 */
#include "internal/cli/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vesk::cli {

namespace {

// Uses the shortest round-trip text, so a default of 0.0 becomes "0", which is the form
// defaultIsZero compares against.
std::string formatFloat(double v) { return fmt::format("{}", v); }

// Comma-separated values as a CSV reader splits them (quotes may protect commas).
Result<std::vector<std::string>> splitCSV(const std::string& s) {
    std::vector<std::string> out;
    // Empty input gives no elements rather than one empty element, while "a," gives {"a",""}.
    if (s.empty()) return out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote is an escaped quote, so "a""b" yields a"b.
                if (i + 1 < s.size() && s[i + 1] == '"') {
                    cur += '"';
                    ++i;
                } else {
                    // After the closing quote, later characters join the same field, so "a"b
                    // yields ab.
                    quoted = false;
                }
            } else {
                cur += c;
            }
        } else if (c == '"' && cur.empty()) {
            // A quote opens a quoted field only at the start of a field; anywhere else it is kept
            // as a literal character.
            quoted = true;
        } else if (c == ',') {
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // An unclosed quote fails the whole value rather than returning partial fields.
    if (quoted) return fail(fmt::format("parse error: extraneous or missing \" in quoted-field"));
    out.push_back(std::move(cur));
    return out;
}

template <typename T>
std::string joinList(const std::vector<T>& v) {
    // {1,2} becomes "[1,2]" and an empty vector becomes "[]", which defaultIsZero treats as a zero
    // default for list types.
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ',';
        s += fmt::format("{}", v[i]);
    }
    return s + "]";
}

}  // namespace

namespace {

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
    // saw holds the class of the previous character: '^' for start, '0' for a digit or base
    // prefix, '_' for an underscore and '!' for anything else. So "1__2", "_1" and "1_" fail,
    // while "0x_1f" passes because the prefix counts as a digit.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        // OR-ing with 0x20 lower-cases an ASCII letter, so "0X" and "0x" are both accepted.
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'b' || p == 'o' || p == 'x') {
            i = 2;
            saw = '0';
            hex = p == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        char lc = static_cast<char>(c | 0x20);
        if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        // An underscore directly before a non-digit, such as the '.' in "1_.5", rejects the text.
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

// Strips the sign and the base prefix, accumulates digits in 128 bits and range-checks against the
// bit width. With bits=32 the limit is 2^31, so "2147483648" fails and "-2147483648" passes. The
// result is not narrowed here; callers cast it.
Result<int64_t> parseInt(const std::string& input, int bits) {
    auto syntax = [&] { return failf("strconv.ParseInt: parsing {:?}: invalid syntax", input); };
    std::string_view s = input;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return syntax();
    unsigned base = 10;
    // A leading 0 followed by more characters selects a base: "0x1f" is hex and "010" is octal,
    // giving 8. A lone "0" stays base 10.
    if (s[0] == '0' && s.size() >= 2) {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x') base = 16, s.remove_prefix(2);
        else if (p == 'o') base = 8, s.remove_prefix(2);
        else if (p == 'b') base = 2, s.remove_prefix(2);
        else base = 8, s.remove_prefix(1);
        // A bare prefix such as "0x" or "-0b" has no digits and is a syntax error.
        if (s.empty()) return syntax();
    }
    constexpr unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
    unsigned __int128 value = 0;
    bool underscores = false;
    for (char c : s) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        else return syntax();
        if (d >= base) return syntax();
        // The clamp keeps long inputs from overflowing 128 bits; a clamped 2^64 is at least the
        // limit for any width up to 64, so it reports out of range.
        value = std::min(value * base + d, cap);
    }
    // Underscore placement is checked on the original text, sign and prefix included, and only
    // when an underscore was seen.
    if (underscores && !underscoreOK(input)) return syntax();
    unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
    if ((!neg && value >= limit) || (neg && value > limit))
        return failf("strconv.ParseInt: parsing {:?}: value out of range", input);
    auto v = static_cast<int64_t>(value);
    return neg ? -v : v;
}

Result<bool> parseBool(const std::string& s) {
    // Only these exact spellings are accepted, so "yes" or "TrUe" fail.
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return true;
    if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return false;
    return failf("strconv.ParseBool: parsing {:?}: invalid syntax", s);
}

Result<double> parseFloat(const std::string& s) {
    std::string clean;
    // Underscores are dropped wherever they appear, so "1_000.5" parses as 1000.5.
    for (char c : s)
        if (c != '_') clean += c;
    // Empty text, or text with a space, tab or newline, is rejected up front, so " 1" fails.
    bool hexOrNum = !clean.empty() && clean.find_first_of(" \t\n") == std::string::npos;
    errno = 0;
    char* end = nullptr;
    double v = hexOrNum ? std::strtod(clean.c_str(), &end) : 0;
    // strtod must consume the whole string, so "1.5x" is a syntax error.
    if (!hexOrNum || end == clean.c_str() || *end != '\0')
        return failf("strconv.ParseFloat: parsing {:?}: invalid syntax", s);
    // Only an overflow to infinity is a range error; an underflow that sets ERANGE still returns
    // the small value.
    if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL))
        return failf("strconv.ParseFloat: parsing {:?}: value out of range", s);
    return v;
}

// Compares the default's text per type so that usage output can omit "(default ...)" for zero
// values; any type not listed counts as zero only when its default is "[]".
bool Flag::defaultIsZero() const {
    if (typeName == "bool") return defValue == "false";
    if (typeName == "string") return defValue.empty();
    if (typeName == "int32" || typeName == "float64") return defValue == "0";
    return defValue == "[]";
}

// The returned reference stays valid as the vector grows because each Flag lives in its own heap
// allocation. Duplicate names are not rejected; lookup returns the first one registered.
Flag& FlagSet::add(std::unique_ptr<Flag> flag) {
    flags_.push_back(std::move(flag));
    return *flags_.back();
}

// noOptDefVal "true" makes a bare --name set the flag without consuming the next argument;
// clearing it takes --name=false.
Flag& FlagSet::boolVar(bool* target, std::string name, std::string shorthand, bool def,
                       std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->usage = std::move(usage);
    f->typeName = "bool";
    f->defValue = def ? "true" : "false";
    f->noOptDefVal = "true";
    f->set = [target](const std::string& v) -> Result<void> {
        auto b = parseBool(v);
        if (!b) return std::unexpected(b.error());
        *target = *b;
        return {};
    };
    return add(std::move(f));
}

Flag& FlagSet::stringVar(std::string* target, std::string name, std::string shorthand,
                         std::string def, std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->usage = std::move(usage);
    f->typeName = "string";
    f->defValue = std::move(def);
    f->set = [target](const std::string& v) -> Result<void> {
        *target = v;
        return {};
    };
    return add(std::move(f));
}

Flag& FlagSet::int32Var(int32_t* target, std::string name, std::string shorthand, int32_t def,
                        std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->usage = std::move(usage);
    f->typeName = "int32";
    f->defValue = std::to_string(def);
    f->set = [target](const std::string& v) -> Result<void> {
        // Parsing with a 32-bit range rejects values outside int32, so the cast below cannot
        // truncate.
        auto n = parseInt(v, 32);
        if (!n) return std::unexpected(n.error());
        *target = static_cast<int32_t>(*n);
        return {};
    };
    return add(std::move(f));
}

Flag& FlagSet::float64Var(double* target, std::string name, std::string shorthand, double def,
                          std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->usage = std::move(usage);
    f->typeName = "float64";
    f->defValue = formatFloat(def);
    f->set = [target](const std::string& v) -> Result<void> {
        auto d = parseFloat(v);
        if (!d) return std::unexpected(d.error());
        *target = *d;
        return {};
    };
    return add(std::move(f));
}

Flag& FlagSet::int32SliceVar(std::vector<int32_t>* target, std::string name,
                             std::string shorthand, std::vector<int32_t> def, std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->usage = std::move(usage);
    f->typeName = "int32Slice";
    f->defValue = joinList(def);
    // The first use replaces the default; later uses append.
    auto fresh = std::make_shared<bool>(true);
    f->set = [target, fresh](const std::string& v) -> Result<void> {
        auto parts = splitCSV(v);
        if (!parts) return std::unexpected(parts.error());
        std::vector<int32_t> values;
        for (const auto& p : *parts) {
            auto n = parseInt(p, 32);
            if (!n) return std::unexpected(n.error());
            values.push_back(static_cast<int32_t>(*n));
        }
        // Every element is parsed before the target is touched, so a bad element leaves the
        // previous contents intact.
        if (*fresh) target->clear();
        *fresh = false;
        target->insert(target->end(), values.begin(), values.end());
        return {};
    };
    return add(std::move(f));
}

Flag& FlagSet::stringSliceVar(std::vector<std::string>* target, std::string name,
                              std::string shorthand, std::vector<std::string> def,
                              std::string usage) {
    *target = def;
    auto f = std::make_unique<Flag>();
    f->name = std::move(name);
    f->shorthand = std::move(shorthand);
    f->usage = std::move(usage);
    f->typeName = "stringSlice";
    f->defValue = joinList(def);
    // Same replace-then-append rule as int32SliceVar; "--s a,b --s c" gives [a,b,c], and a quoted
    // "x,y" stays one element.
    auto fresh = std::make_shared<bool>(true);
    f->set = [target, fresh](const std::string& v) -> Result<void> {
        auto parts = splitCSV(v);
        if (!parts) return std::unexpected(parts.error());
        if (*fresh) target->clear();
        *fresh = false;
        target->insert(target->end(), parts->begin(), parts->end());
        return {};
    };
    return add(std::move(f));
}

Flag& FlagSet::stringArrayVar(std::vector<std::string>* target, std::string name,
                              std::string shorthand, std::vector<std::string> def,
                              std::string usage) {
    // Reuses stringSliceVar for the common fields, then replaces the type and the callback. Each
    // value is appended whole without comma splitting, so "a,b" stays one element.
    Flag& f = stringSliceVar(target, std::move(name), std::move(shorthand), std::move(def),
                             std::move(usage));
    f.typeName = "stringArray";
    auto fresh = std::make_shared<bool>(true);
    f.set = [target, fresh](const std::string& v) -> Result<void> {
        if (*fresh) target->clear();
        *fresh = false;
        target->push_back(v);
        return {};
    };
    return f;
}

Flag* FlagSet::lookup(std::string_view name) const {
    for (const auto& f : flags_)
        if (f->name == name) return f.get();
    return nullptr;
}

Flag* FlagSet::lookupShorthand(char c) const {
    for (const auto& f : flags_)
        if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
    return nullptr;
}

bool FlagSet::hasVisible() const {
    return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

// Only a pointer is stored, so the set must outlive this view.
void FlagView::include(const FlagSet& set) { sets_.push_back(&set); }

Flag* FlagView::lookup(std::string_view name) const {
    for (const auto* s : sets_)
        if (Flag* f = s->lookup(name)) return f;
    return nullptr;
}

Flag* FlagView::lookupShorthand(char c) const {
    for (const auto* s : sets_)
        if (Flag* f = s->lookupShorthand(c)) return f;
    return nullptr;
}

// For duplicate names the flag from the earliest included set is kept, matching lookup; the result
// is ordered by name.
std::vector<Flag*> FlagView::sorted() const {
    std::vector<Flag*> out;
    for (const auto* s : sets_)
        for (const auto& f : s->all())
            if (std::none_of(out.begin(), out.end(), [&](Flag* o) { return o->name == f->name; }))
                out.push_back(f.get());
    std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
    return out;
}

namespace {

// changed is set only after a successful parse. The error names both spellings, for example:
// invalid argument "abc" for "-n, --num" flag: followed by the parser's message.
Result<void> setFlag(Flag& f, const std::string& value) {
    auto r = f.set(value);
    if (!r) {
        std::string shown = f.shorthand.empty() ? "--" + f.name
                                                : "-" + f.shorthand + ", --" + f.name;
        return failf("invalid argument {:?} for {:?} flag: {}", value, shown,
                     r.error().message());
    }
    f.changed = true;
    return {};
}

}  // namespace

// Returns the positional arguments in their original order; flags may appear between them. An
// argument shorter than two characters, or one not starting with '-', is positional, so "-" alone
// is positional.
Result<std::vector<std::string>> FlagView::parse(const std::vector<std::string>& args) const {
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') {
            positional.push_back(s);
            continue;
        }
        if (s[1] == '-') {
            if (s.size() == 2) {  // "--" ends the flags
                // Everything after "--" is positional, even when it looks like a flag.
                positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1,
                                  args.end());
                break;
            }
            std::string name = s.substr(2);
            // Rejects "---x" and "--=x".
            if (name[0] == '-' || name[0] == '=') return failf("bad flag syntax: {}", s);
            std::string value;
            bool hasValue = false;
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                hasValue = true;
            }
            Flag* f = lookup(name);
            if (!f) return failf("unknown flag: --{}", name);
            // Without '=', a flag with noOptDefVal takes that value; otherwise it consumes the
            // next argument even if that starts with '-', so "--out --x" sets out to "--x".
            if (!hasValue) {
                if (!f->noOptDefVal.empty()) {
                    value = f->noOptDefVal;
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return failf("flag needs an argument: {}", s);
                }
            }
            if (auto r = setFlag(*f, value); !r) return std::unexpected(r.error());
            continue;
        }
        // "-abc" is a cluster: letters are applied in turn while their flags have noOptDefVal, and
        // the first flag that needs a value takes the rest of the cluster. With bool -v and string
        // -o, "-vofile" sets v to true and o to "file".
        std::string shorthands = s.substr(1);
        while (!shorthands.empty()) {
            char c = shorthands[0];
            Flag* f = lookupShorthand(c);
            if (!f) return failf("unknown shorthand flag: '{}' in -{}", c, shorthands);
            std::string value;
            std::string rest = shorthands.substr(1);
            // "=value" is checked before noOptDefVal, so "-v=false" clears a bool. For "-o=", the
            // cluster "o=" has size 2, so a flag that needs a value gets "=" as its value.
            if (shorthands.size() > 2 && shorthands[1] == '=') {
                value = shorthands.substr(2);
                rest.clear();
            } else if (!f->noOptDefVal.empty()) {
                value = f->noOptDefVal;
            } else if (shorthands.size() > 1) {
                value = shorthands.substr(1);
                rest.clear();
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return failf("flag needs an argument: '{}' in -{}", c, shorthands);
            }
            if (auto r = setFlag(*f, value); !r) return std::unexpected(r.error());
            shorthands = rest;
        }
    }
    return positional;
}

// Works in two passes: it first builds each visible flag's head and tracks the widest, then pads
// every head to that width before its usage text. Flags print in the order given.
std::string flagUsages(const std::vector<Flag*>& flags) {
    struct Line {
        std::string head, usage;
    };
    std::vector<Line> lines;
    std::size_t maxlen = 0;
    for (Flag* f : flags) {
        if (f->hidden) continue;
        // Without a shorthand the head is indented by six spaces, so its "--name" lines up with
        // the "--name" after "  -x, ".
        std::string head = f->shorthand.empty() ? "      --" + f->name
                                                : "  -" + f->shorthand + ", --" + f->name;
        // A name in back quotes inside the usage text names the value; otherwise its type.
        std::string usage = f->usage;
        std::string varname;
        if (auto a = usage.find('`'); a != std::string::npos) {
            if (auto b = usage.find('`', a + 1); b != std::string::npos) {
                // Uses the first back-quoted word as the value name and removes the quotes: usage
                // "set `file` path" gives head "--out file" and text "set file path".
                varname = usage.substr(a + 1, b - a - 1);
                usage = usage.substr(0, a) + varname + usage.substr(b + 1);
            }
        }
        if (varname.empty()) {
            // A bool shows no value name. Types not listed show their type name, such as "int32"
            // or "stringArray".
            if (f->typeName == "bool") varname = "";
            else if (f->typeName == "float64") varname = "float";
            else if (f->typeName == "stringSlice") varname = "strings";
            else varname = f->typeName;
        }
        if (!varname.empty()) head += " " + varname;
        // Shown only for a bool whose noOptDefVal is not "true"; boolVar always sets "true", so
        // flags made by boolVar never show it.
        if (!f->noOptDefVal.empty() && f->typeName == "bool" && f->noOptDefVal != "true")
            head += "[=" + f->noOptDefVal + "]";
        maxlen = std::max(maxlen, head.size());
        if (!f->defaultIsZero()) {
            // String defaults are quoted and other types are shown raw, for example (default "x")
            // versus (default [1,2]).
            if (f->typeName == "string") usage += fmt::format(" (default {:?})", f->defValue);
            else usage += " (default " + f->defValue + ")";
        }
        lines.push_back({std::move(head), std::move(usage)});
    }
    std::string out;
    for (const auto& l : lines) {
        out += l.head;
        // Usage text starts three columns after the widest head; with heads of 10 and 14
        // characters the first gets 7 spaces and the second 3.
        out.append(maxlen - l.head.size() + 3, ' ');
        // Continuation lines of a multi-line usage text line up under its first line.
        std::string indent = "\n" + std::string(maxlen + 3, ' ');
        for (char c : l.usage) {
            if (c == '\n') out += indent;
            else out += c;
        }
        out += '\n';
    }
    return out;
}

}  // namespace vesk::cli
