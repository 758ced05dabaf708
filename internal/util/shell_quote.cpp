/*
 * Wraps text in single quotes, where a shell expands nothing; each quote closes, escapes and
 * reopens: it's becomes 'it'\''s'.
 */
#include "internal/util/shell_quote.h"

namespace vesk {

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace vesk
