#include "shared/redact.h"

#include "shared/redact/backslash_led.h"
#include "shared/redact/characters.h"
#include "shared/redact/escaped.h"
#include "shared/redact/http.h"
#include "shared/redact/keys.h"
#include "shared/redact/marking_pass.h"
#include "shared/redact/marks.h"
#include "shared/redact/objects.h"
#include "shared/redact/quoted.h"
#include "shared/redact/quoted_words.h"
#include "shared/redact/quotes.h"
#include "shared/redact/words.h"
#include "shared/text.h"

#include <algorithm>
#include <optional>

namespace kestrin::shared::redact {

namespace {

using namespace value_ends;

// Where the values of the keys of one text end, asked in the order of the keys. A value is read in each syntax its
// first characters allow, each by the reader of that syntax, and ends where the farthest reading ends.
class ValueEnds {
public:
    explicit ValueEnds(std::string_view detail)
        : m_scan(detail, mark_text)
    {
    }

    // Just past the value that begins at `value`, or `reach` where it ends no farther: where the stretch hidden so far
    // ends, `value`'s own start when it begins one.
    std::size_t at(ValueStart value, std::size_t reach)
    {
        return std::max(reading_end(value, reach), value.least_end);
    }

    // The bytes and kept places stepped over so far, for tests that pin that finding ends stays linear.
    std::size_t steps()
    {
        return m_scan.steps();
    }

private:
    // Just past the value that begins at `value` as its first characters allow it to be read.
    std::size_t reading_end(ValueStart value, std::size_t reach)
    {
        if (value.encodings > 0)
            return m_words.in_url(value.index, value.encodings);
        if (auto const end = opened(value.index))
            return *end;
        return unquoted(value.index, reach);
    }

    // Just past a value that opens at `start` with backslashes or a quote of `kQuotes`; none when it opens otherwise.
    std::optional<std::size_t> opened(std::size_t start)
    {
        auto const rest = m_scan.text().substr(start);
        auto const run = leading_backslashes(rest);
        if (run > 0)
            return backslashed(start, run);
        // Every quote of the table is written with one of a few bytes, or with one beyond ASCII.
        if (rest.empty() || (static_cast<unsigned char>(rest.front()) < 0x80 && !std::string_view(R"("'`)").contains(rest.front())))
            return std::nullopt;
        auto const quote = first_scalar(rest);
        auto const pair = pair_opened_by(quote.value);
        if (!pair)
            return std::nullopt;
        auto const end = m_quoted.quoted(start + quote.size, *pair);
        if (rest.starts_with(R"(""")") || rest.starts_with("'''"))
            return std::max(end, m_quoted.tripled(start + 3, rest.front()));
        return end;
    }

    // Just past a value that begins at `start` with `run` backslashes. An odd run before a quote is an escaped
    // quote, and a \u or \x escape of any quote counts as one; the value runs to the same quote written the same way.
    // Any other run is the value's own backslashes (before a bare quote: escaped ones, and the quote ends the string),
    // and their depth cannot be told: the value runs as it would in a string, whether or not it stands in one, to the
    // end of the string on its line, else to the line's end (the text may have been cut inside the string).
    std::size_t backslashed(std::size_t start, std::size_t run)
    {
        auto const after = m_scan.text().substr(start + run);
        if (run % 2 == 1 && (after.starts_with('"') || after.starts_with('\''))) {
            auto const end = m_escaped.after_quote(after[0], run, start + run + 1);
            if (!three_in_a_row(m_scan.text(), start + run, run))
                return end;
            return std::max(end, m_escaped.after_three_quotes(after[0], run, start + 3 * (run + 1)));
        }
        auto const escape = hex_escape(after);
        auto const pair = escape ? pair_opened_by(escape->code) : std::nullopt;
        if (!pair)
            return m_backslash_led.string_end(start);
        return m_escaped.after_escape(after[0], *pair, run, start + run + escape->size);
    }

    // Just past a value that begins at `start` with neither a backslash nor a quote of `kQuotes`: the farthest of the
    // readings it may have.
    std::size_t unquoted(std::size_t start, std::size_t reach)
    {
        auto const key = key_name_before(m_scan, start);
        // A string prefix stands right before a quote, where a bare value would end, so its reading reaches further.
        auto const prefix = string_prefix_size(m_scan.text().substr(start));
        if (prefix > 0)
            return std::max({ *opened(start + prefix), m_http.credentials(start, key), m_http.cookies(start, key) });
        auto const turned = m_quoted.turned(start);
        // A quote of the value's own is what its writer delimits it with; without one, the writer's quoting around
        // the key does.
        auto const word = m_words.bare(start);
        auto const quoted = turned > start ? turned : m_quoted_words.end(start, key.size(), word);
        // bash's $'…' is a single-quoted string whose backslash escapes, as a quote's own reading takes it; the word
        // its key's quoting wraps may reach further.
        auto const shell = m_scan.text().substr(start).starts_with("$'") ? *opened(start + 1) : start;
        return std::max({ word, m_words.past_escaped_blanks(start, word), quoted, shell, m_entries.end(start, key.size(), word),
            m_http.credentials(start, key), m_http.cookies(start, key), m_objects.end(start, reach) });
    }

    Scan m_scan;
    Words m_words { m_scan };
    EntryEnds m_entries { m_scan };
    QuotedValues m_quoted { m_scan, m_words };
    BackslashLedValues m_backslash_led { m_scan };
    EscapedEnds m_escaped { m_scan };
    HttpValues m_http { m_scan, m_words, m_escaped };
    QuotedWords m_quoted_words { m_scan, m_escaped };
    ObjectValues m_objects { m_scan };
};

// Gives `hide` each stretch to hide, in order.
template <typename Hide>
void for_each_hidden_stretch(std::string_view detail, ValueEnds& value_ends, Hide const& hide)
{
    std::optional<HiddenStretch> hidden;
    auto const read = [&](ValueStart start) {
        // A spaced key whose name ends inside another's stretch: the white space between that stretch and its value
        // stays text.
        if (hidden && start.index > hidden->end) {
            hide(*hidden);
            hidden.reset();
        }
        // A key inside another's stretch hides its own value to its own end; one to the text's end holds them all.
        if (!hidden)
            hidden = HiddenStretch { start.index, value_ends.at(start, start.index) };
        else if (hidden->end < detail.size())
            hidden->end = std::max(hidden->end, value_ends.at(start, hidden->end));
    };
    for (std::size_t index = 0; index < detail.size(); ++index) {
        if (hidden && index == hidden->end) {
            hide(*hidden);
            hidden.reset();
        }
        auto const values = value_starts_at(detail, index);
        if (!values)
            continue;
        read(values->value);
        // Nothing but white space and a type's name stands between a key's line end and its value on the next line,
        // so no other key's value begins between them.
        if (values->next_line)
            read(*values->next_line);
    }
    if (hidden)
        hide(*hidden);
}

}

std::vector<HiddenStretch> hidden_stretches(std::string_view detail)
{
    std::vector<HiddenStretch> stretches;
    ValueEnds value_ends(detail);
    for_each_hidden_stretch(detail, value_ends, [&](HiddenStretch stretch) { stretches.push_back(stretch); });
    return stretches;
}

std::size_t end_finder_steps(std::string_view detail)
{
    ValueEnds value_ends(detail);
    for_each_hidden_stretch(detail, value_ends, [](HiddenStretch) {});
    return value_ends.steps();
}

std::string redact_detail(std::string_view detail, std::size_t limit)
{
    constexpr std::string_view kRedacted = "[redacted]";
    std::string result;
    // Short values make a result longer than its text, up to about twice as long where a key of six bytes and a
    // value of one follow each other. With room for that, a long result is not copied into a larger one as it grows,
    // and the room it leaves unwritten is never touched.
    result.reserve(detail.size() + detail.size() / 7 * (kRedacted.size() - 1) + kRedacted.size());
    std::size_t shown_from = 0;
    ValueEnds value_ends(detail);
    for_each_hidden_stretch(detail, value_ends, [&](HiddenStretch stretch) {
        result.append(detail.substr(shown_from, stretch.start - shown_from));
        result.append(kRedacted);
        shown_from = stretch.end;
    });
    result.append(detail.substr(shown_from));
    // A character takes at least a byte: a result no longer than the limit in bytes is not counted, which would read
    // all of it for the callers that pass no limit.
    if (result.size() <= limit)
        return result;
    // Cut by characters, not bytes, so a multi-byte character is never split.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < result.size(); ++at) {
        if ((static_cast<unsigned char>(result[at]) & 0xC0) == 0x80)
            continue;
        if (characters == limit) {
            result.resize(at);
            result.append("...");
            // A cut result is kept by its caller: it holds no more than it shows.
            result.shrink_to_fit();
            break;
        }
        ++characters;
    }
    return result;
}

std::string_view from_first_whole_line(std::string_view kept, bool cut)
{
    constexpr std::string_view kCutMarker = "...";
    if (!cut)
        return kept;
    auto const line_end = kept.find('\n');
    if (line_end == std::string_view::npos || text::is_blank(kept.substr(line_end + 1)))
        return kCutMarker;
    return kept.substr(line_end + 1);
}

std::string_view to_last_whole_line(std::string_view kept, bool cut)
{
    if (!cut)
        return kept;
    auto const line_end = kept.rfind('\n');
    if (line_end == std::string_view::npos)
        return {};
    return kept.substr(0, line_end + 1);
}

}
