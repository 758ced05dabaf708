// Command-line flags with the syntax users know from pflag: --f=v, --f v, -f v, -fv, -abc,
// --bool, --bool=false, "--" ends flags, list flags append and split on commas.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace vesk::cli {

struct Flag {
    std::string name;
    std::string shorthand;  // one character or empty
    std::string usage;
    // "bool", "string", "int32", "float64", "int32Slice", "stringSlice", "stringArray"
    std::string typeName;
    std::string defValue;     // the default as text, shown in help when not the zero value
    std::string noOptDefVal;  // value taken when given without one ("true" for booleans)
    bool hidden = false;
    bool changed = false;
    // Candidates offered when completing this flag's value.
    std::vector<std::string> completions;
    // Parses and stores a value; the error text is the conversion's own.
    std::function<Result<void>(const std::string&)> set;

    bool defaultIsZero() const;
};

class FlagSet {
public:
    Flag& boolVar(bool* target, std::string name, std::string shorthand, bool def,
                  std::string usage);
    Flag& stringVar(std::string* target, std::string name, std::string shorthand,
                    std::string def, std::string usage);
    Flag& int32Var(int32_t* target, std::string name, std::string shorthand, int32_t def,
                   std::string usage);
    Flag& float64Var(double* target, std::string name, std::string shorthand, double def,
                     std::string usage);
    Flag& int32SliceVar(std::vector<int32_t>* target, std::string name, std::string shorthand,
                        std::vector<int32_t> def, std::string usage);
    Flag& stringSliceVar(std::vector<std::string>* target, std::string name,
                         std::string shorthand, std::vector<std::string> def, std::string usage);
    // Repeatable like a slice, but each value is taken whole (commas included).
    Flag& stringArrayVar(std::vector<std::string>* target, std::string name,
                         std::string shorthand, std::vector<std::string> def, std::string usage);

    Flag* lookup(std::string_view name) const;
    Flag* lookupShorthand(char c) const;
    // In definition order.
    const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
    bool empty() const { return flags_.empty(); }
    bool hasVisible() const;

private:
    Flag& add(std::unique_ptr<Flag> flag);
    std::vector<std::unique_ptr<Flag>> flags_;
};

// A view over several flag sets (a command's local flags and the persistent flags it
// inherits) that parses arguments against all of them.
class FlagView {
public:
    void include(const FlagSet& set);
    Flag* lookup(std::string_view name) const;
    Flag* lookupShorthand(char c) const;
    std::vector<Flag*> sorted() const;  // by name, as help lists them

    // Parses flags out of `args`; positional arguments are returned in order.
    Result<std::vector<std::string>> parse(const std::vector<std::string>& args) const;

private:
    std::vector<const FlagSet*> sets_;
};

// The "Flags:" block lines for these flags (already sorted), aligned as help shows them.
std::string flagUsages(const std::vector<Flag*>& flags);

// Integer parsing as Go's strconv.ParseInt(s, 0, bits) does it (0x, 0o, 0b and 0 prefixes,
// underscores), with its error texts.
Result<int64_t> parseInt(const std::string& s, int bits);
Result<bool> parseBool(const std::string& s);
Result<double> parseFloat(const std::string& s);

}  // namespace vesk::cli
