#pragma once
// Where each kind of character that can end a value stands in a text, and the text as the readings of its values
// share it. A reading finds an end by searching the marks its kind of end stands at, by one of the two rules
// kept_search.h gives. The pass that lists the marks (marking_pass.h) calls each reading to mark its own characters,
// so it stands above them, and the top hands it to `Scan`: what the readings read stays below them all.
// Besides the marks, a reading walks only short runs of bytes (a pair's name, white space, a date's words, a key's
// name back to its quote), each counted as steps.

#include "shared/redact/kept_search.h"
#include "shared/redact/quotes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::shared::redact::value_ends {

// Words that read as zero until written: a long text's are pages the system makes only where one is written.
struct FreeWords {
    void operator()(void* words) const
    {
        std::free(words);
    }
};
template <typename Word>
using ZeroedWords = std::unique_ptr<Word[], FreeWords>;

template <typename Word>
ZeroedWords<Word> zeroed_words(std::size_t count)
{
    auto* const words = static_cast<Word*>(std::calloc(count, sizeof(Word)));
    if (words == nullptr)
        throw std::bad_alloc();
    return ZeroedWords<Word>(words);
}

// Kinds of character a value may end at, each marked wherever it stands; the closing quotes follow, one mark each.
enum class Mark : std::uint8_t {
    // Where a bare value ends (`ends_value`).
    ValueEnd,
    // A Han, kana or hangul letter right after an ASCII letter or digit.
    CjkAfterAscii,
    // A byte of a character beyond ASCII.
    NonAscii,
    // An ASCII character but the backslash.
    AsciiButBackslash,
    // Where a value in a URL ends: an & encoded once or not, or a character no URL holds.
    UrlEnd,
    LineEnd,
    // The ] that closes a list.
    SquareClose,
    // Where a walk of a writer's structure stops: a bracket of any kind, ( ) [ ] { }, and a ' or " that no backslash
    // escapes and no ASCII letter or digit stands before, where a string in the structure may open.
    StructurePlace,
    // Where a walk of an object in angle brackets stops: a < and a > that no = or - stands before, and a quote where a
    // string may open, as for a structure.
    AnglePlace,
    // Quotes after an even number of backslashes, which escape none of them.
    Double,
    Single,
    // Quotes after exactly one backslash.
    DoubleAfterOneBackslash,
    SingleAfterOneBackslash,
    // Three quotes of a kind, the first after an even number of backslashes.
    TripleDouble,
    TripleSingle,
    // Three quotes of a kind, each after exactly one backslash, as a JSON string writes """.
    TripleDoubleAfterOneBackslash,
    TripleSingleAfterOneBackslash,
    // A ' that closes a shell's single-quoted word: none of the '\'' with which a shell writes a ' inside one.
    ShellClose,
    // The last ' of a run of them whose length is odd: where a single-quoted word that writes a ' as '' (YAML, SQL)
    // closes.
    OddSingleRunEnd,
    // A backslash that escapes the space or tab right after it (two\ words).
    BlankEscape,
};

inline constexpr std::size_t kFixedMarks = static_cast<std::size_t>(Mark::BlankEscape) + 1;
static_assert(kFixedMarks <= 32);

// The mark of the closing quote beyond ASCII that stands at `number` among `kCloses`.
constexpr std::size_t wide_close_mark(std::size_t number)
{
    return kFixedMarks + number;
}

// The mark of the closing quote `character` after an even number of backslashes; none when it closes no quote.
constexpr std::optional<std::size_t> close_mark(char32_t character)
{
    if (character == '"')
        return static_cast<std::size_t>(Mark::Double);
    if (character == '\'')
        return static_cast<std::size_t>(Mark::Single);
    auto const number = close_number(character);
    return number < kCloses.count ? std::optional(wide_close_mark(number)) : std::nullopt;
}

// Marks searched as one: where any of them stands.
class MarkSet {
public:
    // The most marks a set holds.
    static constexpr std::size_t kMost = 4;

    constexpr MarkSet() = default;

    constexpr MarkSet(std::initializer_list<Mark> marks)
    {
        for (auto const mark : marks)
            add(static_cast<std::size_t>(mark));
    }

    // The marks of the closing quotes among `closes` (valid UTF-8).
    static constexpr MarkSet closes_of(std::string_view closes)
    {
        MarkSet set;
        for (std::size_t at = 0; at < closes.size();) {
            auto const close = first_scalar(closes.substr(at));
            set.add(*close_mark(close.value));
            at += close.size;
        }
        return set;
    }

    constexpr std::size_t const* begin() const
    {
        return m_marks.data();
    }

    constexpr std::size_t size() const
    {
        return m_count;
    }

    constexpr std::size_t const* end() const
    {
        return m_marks.data() + m_count;
    }

    // Whether every mark is a fixed one (`Mark`), never a closing quote's, which may be a list of places.
    constexpr bool all_fixed() const
    {
        return m_all_fixed;
    }

private:
    constexpr void add(std::size_t mark)
    {
        m_marks[m_count++] = mark;
        m_all_fixed = m_all_fixed && mark < kFixedMarks;
    }

    std::array<std::size_t, kMost> m_marks {};
    std::size_t m_count { 0 };
    bool m_all_fixed { true };
};

// A quote, or the letter of a \u or \x escape of a closing quote, with backslashes right before it.
struct Escaped {
    std::size_t index;
    std::size_t before;
};

// Entries added in order and read by number, in chunks that are never moved: a long list is not copied as it grows,
// and a text's many lists make no room of the size of the text, which the system would map and unmap for each.
template <typename Entry>
class ChunkedList {
public:
    std::size_t size() const
    {
        return m_size;
    }

    Entry operator[](std::size_t at) const
    {
        return m_chunks[at / kChunk][at % kChunk];
    }

    void push_back(Entry entry)
    {
        if (m_size % kChunk == 0)
            m_chunks.push_back(std::make_unique_for_overwrite<Entry[]>(kChunk));
        m_chunks.back()[m_size % kChunk] = entry;
        ++m_size;
    }

    // Empties the list and gives back the room of its chunks.
    void clear()
    {
        std::vector<std::unique_ptr<Entry[]>>().swap(m_chunks);
        m_size = 0;
    }

private:
    static constexpr std::size_t kChunk = 1024;

    std::vector<std::unique_ptr<Entry[]>> m_chunks;
    std::size_t m_size { 0 };
};

// Escaped characters of one kind after as many backslashes as one list of `ByRun` holds, in text order, each in 8
// bytes: a text is shorter than 2^48 bytes, and a run of 65,535 backslashes or more, which takes as many bytes, is
// kept aside as well.
class EscapedList {
public:
    std::size_t size() const
    {
        return m_entries.size();
    }

    Escaped operator[](std::size_t at) const
    {
        auto const entry = m_entries[at];
        Escaped escaped { static_cast<std::size_t>(entry >> kRunBits), static_cast<std::size_t>(entry & kLongRun) };
        if (escaped.before < kLongRun)
            return escaped;
        return *std::ranges::lower_bound(m_long_runs, escaped.index, {}, &Escaped::index);
    }

    // Adds `escaped`, past every entry before it.
    void add(Escaped escaped)
    {
        m_entries.push_back(std::uint64_t { escaped.index } << kRunBits | std::min(escaped.before, kLongRun));
        if (escaped.before >= kLongRun)
            m_long_runs.push_back(escaped);
    }

private:
    static constexpr std::size_t kRunBits = 16;
    static constexpr std::size_t kLongRun = (std::size_t { 1 } << kRunBits) - 1;

    ChunkedList<std::uint64_t> m_entries;
    std::vector<Escaped> m_long_runs;
};

// Escaped characters of one kind in text order, split by the number of backslashes before them: list k holds those
// after 2^k - 1 to 2^(k+1) - 2. Each in list k takes 2^k bytes at least, so the lists of long runs are short, and an
// opening that needs at least some number of backslashes looks only at the lists that can hold it.
using ByRun = std::vector<EscapedList>;

std::size_t run_list(std::size_t before);

// The most backslashes an entry of list k has.
std::size_t most_before(std::size_t list);

// Escaped quotes and escape letters, as values that open with an escaped quote end at them.
struct Escapes {
    // Double and single quotes after an odd number of backslashes, three or more.
    ByRun doubles;
    ByRun singles;
    // Letters of \u and \x escapes of a closing quote of `kQuotes`, by letter and the character they write.
    std::map<std::pair<char, char32_t>, ByRun> letters;
};

// An & encoded more than once (%2526, %252526, …), as a URL inside a URL inside a query writes it.
struct EncodedAmpersand {
    std::size_t index;
    std::size_t encodings;
};

// The places of one closing quote's mark in text order, in 32 bits each, while they take less room than its bits
// would: most texts hold a few closing quotes of a kind, and a bit for every byte for each of the kinds a text holds
// would be most of what it holds.
class MarkPlaces {
public:
    std::size_t size() const
    {
        return m_indexes.size();
    }

    std::size_t operator[](std::size_t at) const
    {
        return m_indexes[at];
    }

    // Whether `most` places are listed, room for no more.
    bool full(std::size_t most) const
    {
        return m_indexes.size() == most;
    }

    // Adds `index`, past every place before it.
    void add(std::size_t index)
    {
        m_indexes.push_back(static_cast<std::uint32_t>(index));
    }

    // Gives back the room of the list, whose places are now bits.
    void release()
    {
        m_indexes.clear();
    }

    // The number of the first place at or after `from`; `size()` when none is. Found from the one the last look found,
    // in steps that double and then halve, so that looks moving along the text cost a few steps each.
    std::size_t first_at_or_after(std::size_t from, std::size_t& steps) const
    {
        // Most looks find what the last one found, as their searches keep it.
        auto const at = m_last;
        if (at < m_indexes.size() && m_indexes[at] >= from && (at == 0 || m_indexes[at - 1] < from))
            return at;
        return looked_up(from, steps);
    }

private:
    std::size_t looked_up(std::size_t from, std::size_t& steps) const;

    ChunkedList<std::uint32_t> m_indexes;
    // The number the last look found.
    mutable std::size_t m_last { 0 };
};

class TextMarks;

// A byte whose marks depend on what stands around it (a backslash, a quote, a %, the lead byte of a character beyond
// ASCII), as the pass hands it to each room that marks bytes of its kind.
class ApartByte {
public:
    // The byte at `index` of `text`, after `backslashes` backslashes, whose marks but the fixed ones go to `marks`.
    ApartByte(TextMarks& marks, std::string_view text, std::size_t index, std::size_t backslashes)
        : m_marks(marks)
        , m_text(text)
        , m_index(index)
        , m_backslashes(backslashes)
    {
    }

    std::string_view text() const
    {
        return m_text;
    }

    std::size_t index() const
    {
        return m_index;
    }

    char character() const
    {
        return m_text[m_index];
    }

    // How many backslashes stand right before it.
    std::size_t backslashes() const
    {
        return m_backslashes;
    }

    // For a byte that leads a character beyond ASCII, which the pass reads before it hands the byte on: reads the
    // character, which `scalar` and `wide` then give.
    void read_wide()
    {
        m_scalar = first_scalar(m_text.substr(m_index)).value;
        m_wide = wide_character(m_scalar);
    }

    // For a byte that leads a character beyond ASCII: the character, and what it is to a value.
    char32_t scalar() const
    {
        return m_scalar;
    }

    WideCharacter const& wide() const
    {
        return m_wide;
    }

    // Marks it with `mark`: one of `Mark` or a closing quote's `close_mark`.
    void mark(std::size_t mark)
    {
        if (mark < kFixedMarks) {
            // Stored whole: the compiler would store only the byte that changes, and the pass's read of all four
            // bytes right after then waits for that store to reach the cache instead of taking it from the store.
            auto fixed = m_fixed | std::uint32_t { 1 } << mark;
            asm("" : "+r"(fixed));
            m_fixed = fixed;
        } else
            mark_close(mark);
    }

    void mark(Mark mark)
    {
        this->mark(static_cast<std::size_t>(mark));
    }

    // The fixed marks it was given, one bit each, which the pass adds to the bits of the 64 bytes it stands among.
    std::uint32_t fixed_marks() const
    {
        return m_fixed;
    }

    Escapes& escapes();
    std::vector<EncodedAmpersand>& encoded_ampersands();

private:
    void mark_close(std::size_t mark);

    TextMarks& m_marks;
    std::uint32_t m_fixed { 0 };
    std::string_view m_text;
    std::size_t m_index;
    std::size_t m_backslashes;
    char32_t m_scalar { 0 };
    WideCharacter m_wide { false, kCloses.count };
};

// The marks of one text, its escaped quotes and its &s encoded more than once. A closing quote's mark is a list of
// its places while they are few, then bits.
class TextMarks {
public:
    // The bits of a mark are stored and searched in words of this many bytes' bits.
    static constexpr std::size_t kWordBits = 64;

    // A text of `size` bytes that holds no mark yet.
    explicit TextMarks(std::size_t size);

    // Sets the word `word` of the bits of `mark` to `bits`: the fixed marks of 64 bytes at once, as the pass lists
    // them. A mark that no word is given for is one the text never holds.
    void mark_word(std::size_t mark, std::size_t word, std::uint64_t bits)
    {
        bits_of(mark)[word] = bits;
    }

    // The first index at or after `from` and before `limit` where one of `marks` stands; the text's size when none
    // does. Inline where fixed marks stand in the word of `from`, as most searches' do; a closing quote's may be a
    // list, which the search beyond reads.
    std::size_t first(MarkSet const& marks, std::size_t from, std::size_t& steps, std::size_t limit = kNoLimit) const
    {
        if (marks.all_fixed() && from < m_size && from < limit) {
            std::uint64_t found = 0;
            for (auto const mark : marks) {
                if (auto const* bits = m_bits[mark])
                    found |= bits[from / kWordBits];
            }
            found &= ~std::uint64_t { 0 } << (from % kWordBits);
            auto const index = from - from % kWordBits + static_cast<std::size_t>(std::countr_zero(found));
            if (found != 0 && index < limit) {
                ++steps;
                return index;
            }
        }
        return first_searched(marks, from, steps, limit);
    }

    // How many places hold one of `marks`. This and the two looks below are of fixed marks (`Mark`) alone: a
    // closing quote's is searched by `first`.
    std::size_t count(MarkSet const& marks, std::size_t& steps) const;

    // Whether every one of `marks` stands at `index`. Inline, as the readings ask it of a place they found.
    bool holds_all(MarkSet const& marks, std::size_t index) const
    {
        for (auto const mark : marks) {
            auto const* bits = m_bits[mark];
            if (bits == nullptr || (bits[index / kWordBits] >> (index % kWordBits)) % 2 == 0)
                return false;
        }
        return true;
    }

    // The last index before `to` where one of `marks` stands; none when none does.
    std::optional<std::size_t> last_before(MarkSet const& marks, std::size_t to, std::size_t& steps) const;

    Escapes const& escapes() const
    {
        return m_escapes;
    }

    std::vector<EncodedAmpersand> const& encoded_ampersands() const
    {
        return m_encoded_ampersands;
    }

private:
    friend class ApartByte;

    // Marks `index` with the mark of a closing quote.
    void mark_close(std::size_t mark, std::size_t index)
    {
        auto& places = m_places[mark - kFixedMarks];
        if (m_bits[mark] == nullptr && lists_places() && !places.full(most_places())) {
            places.add(index);
            return;
        }
        set_bit(mark, index);
    }

    void set_bit(std::size_t mark, std::size_t index)
    {
        bits_of(mark)[index / kWordBits] |= std::uint64_t { 1 } << (index % kWordBits);
    }

    // Whether closing quotes' places are listed: in 32 bits, a text shorter than 4 GiB's; a longer one's are bits from
    // the first.
    bool lists_places() const
    {
        return m_size <= std::numeric_limits<std::uint32_t>::max();
    }

    // As many places as take the room of a mark's bits.
    std::size_t most_places() const
    {
        return m_words * 2;
    }

    // `first`, beyond what it answers inline.
    std::size_t first_searched(MarkSet const& marks, std::size_t from, std::size_t& steps, std::size_t limit) const;

    // The first place from `from` on and before `end` where `mark` is listed; the text's size when it is at none.
    std::size_t first_listed(std::size_t mark, std::size_t from, std::size_t end, std::size_t& steps) const;

    // The words of bits of `mark`, made the first time one is set, with the places listed of it so far.
    std::uint64_t* bits_of(std::size_t mark)
    {
        auto& bits = m_bits[mark];
        if (bits == nullptr) [[unlikely]]
            bits = new_bits(mark);
        return bits;
    }

    std::uint64_t* new_bits(std::size_t mark);

    // Where any of `marks` stands in the word `word` of the bits.
    std::uint64_t word_of(MarkSet const& marks, std::size_t word) const;
    // Whether the text holds any of `marks`.
    bool any_of(MarkSet const& marks) const;

    // The marks that most texts hold, whose bits share one allocation.
    static constexpr std::size_t kSharedMarks = 8;

    std::size_t m_size;
    std::size_t m_words;
    // A bit for each byte of the text, 64 to a word, in words of their own for each mark, never moved as more marks
    // are made, so that a text's marks take no more than their bits; a mark that the text never holds has none, and
    // one of a closing quote none while its places are listed.
    std::array<std::uint64_t*, kFixedMarks + kCloses.count> m_bits {};
    std::array<MarkPlaces, kCloses.count> m_places;
    // Room for the bits of the first `kSharedMarks` marks made, of which `m_shared_used` are.
    ZeroedWords<std::uint64_t> m_shared;
    std::size_t m_shared_used { 0 };
    std::vector<ZeroedWords<std::uint64_t>> m_more;
    Escapes m_escapes;
    std::vector<EncodedAmpersand> m_encoded_ampersands;
};

// The fixed marks of 64 bytes, a word of bits each.
using WordMarks = std::array<std::uint64_t, kFixedMarks>;

// Runs of a kind of byte, read 64 bytes at a time along a text, a run going on from one 64 to the next.
class Runs {
public:
    // Of the next 64 bytes, `kind` with bit i set where the i-th is of the kind: those of them that stand at an odd
    // place of their run (its first, third, …), as a run's last does where its length is odd.
    std::uint64_t odd_places(std::uint64_t kind)
    {
        // From each run's first on, its bytes are paired off by a subtraction's borrow, which stops at the byte after
        // the run; the parity of the place where it starts tells which of a pair each is.
        constexpr std::uint64_t kOddPlaces = 0xAAAA'AAAA'AAAA'AAAA;
        auto const unpaired = kind & ~m_first_paired;
        auto const odd = (((unpaired << 1 | kOddPlaces) - unpaired) ^ kOddPlaces) & kind;
        m_first_paired = odd >> (sizeof(odd) * 8 - 1);
        return odd;
    }

    // Where the next 64 bytes hold none of the kind.
    void skip()
    {
        m_first_paired = 0;
    }

    // Bit 0 set where the first of the next 64 bytes follows a byte of the kind at an odd place of its run.
    std::uint64_t first_paired() const
    {
        return m_first_paired;
    }

private:
    std::uint64_t m_first_paired { 0 };
};

// The bytes of 64 places as the lanes of a vector, and one bit for each lane: a vector instruction reads them all.
using ByteLanes = std::uint8_t __attribute__((ext_vector_type(TextMarks::kWordBits)));

// One bit for each lane of `lanes` (a vector of 64) that is not zero.
template <typename Lanes>
std::uint64_t lane_bits(Lanes const& lanes)
{
    using Bits = bool __attribute__((ext_vector_type(TextMarks::kWordBits)));
    return std::bit_cast<std::uint64_t>(__builtin_convertvector(lanes != 0, Bits));
}

// 64 bytes of a text in a row, and a few on either side, read at once: one bit for each of the 64, set where a byte
// stands at its place or at a few places before or after it. Places outside the text hold no byte.
class WordBytes {
public:
    // The most places a look reaches before or after.
    static constexpr int kAround = 4;

    // The bytes from `start` on, the runs of backslashes read up to them in `backslashes`.
    WordBytes(std::string_view text, std::size_t start, Runs& backslashes)
    {
        auto const around = static_cast<std::size_t>(kAround);
        auto const first = start >= around ? start - around : 0;
        auto const end = std::min(text.size(), start + TextMarks::kWordBits + around);
        std::memcpy(m_bytes.data() + (first + around - start), text.data() + first, end - first);
        auto const after_odd_run = backslashes.first_paired();
        m_after_odd_backslashes = backslashes.odd_places(where('\\')) << 1 | after_odd_run;
        m_quotes = where('"') | where('\'');
    }

    // Bit i: the i-th byte is a " or a '.
    std::uint64_t quotes() const
    {
        return m_quotes;
    }

    // Bit i: the byte `offset` places after the i-th (before it, where negative) is `c`.
    std::uint64_t where(char c, int offset = 0) const
    {
        ByteLanes bytes;
        load(bytes, offset);
        return lane_bits(bytes == static_cast<std::uint8_t>(c));
    }

    // Bit i: the byte right before the i-th is an ASCII letter or digit.
    std::uint64_t after_letter_or_digit() const
    {
        ByteLanes before;
        load(before, -1);
        auto const folded = before | static_cast<std::uint8_t>(0x20);
        return lane_bits((before >= '0' && before <= '9') || (folded >= 'a' && folded <= 'z'));
    }

    // Bit i: the i-th byte follows a run of backslashes of odd length.
    std::uint64_t after_odd_backslashes() const
    {
        return m_after_odd_backslashes;
    }

    // Bit i: the i-th byte follows a run of exactly one backslash.
    std::uint64_t after_one_backslash() const
    {
        return where('\\', -1) & ~where('\\', -2);
    }

private:
    void load(ByteLanes& bytes, int offset) const
    {
        std::memcpy(&bytes, m_bytes.data() + kAround + offset, sizeof(bytes));
    }

    std::array<char, TextMarks::kWordBits + 2 * kAround> m_bytes {};
    std::uint64_t m_after_odd_backslashes;
    std::uint64_t m_quotes;
};

inline void ApartByte::mark_close(std::size_t mark)
{
    m_marks.mark_close(mark, m_index);
}

// The places of some marks, for `KeptSearch`: each is the index where one stands.
class MarkedPlaces {
public:
    MarkedPlaces(TextMarks const& marks, MarkSet const& set, std::size_t size)
        : m_marks(marks)
        , m_set(set)
        , m_size(size)
    {
    }

    std::size_t size() const
    {
        return m_size;
    }

    std::size_t operator[](std::size_t at) const
    {
        return at;
    }

    std::size_t first_from(std::size_t at, std::size_t from, std::size_t& steps, std::size_t limit = kNoLimit) const
    {
        return m_marks.first(m_set, std::max(at, from), steps, limit);
    }

    std::size_t next(std::size_t at, std::size_t& steps, std::size_t limit = kNoLimit) const
    {
        return m_marks.first(m_set, at + 1, steps, limit);
    }

private:
    TextMarks const& m_marks;
    MarkSet const& m_set;
    std::size_t m_size;
};

using MarkSearch = KeptSearch<MarkedPlaces>;

// The pass that lists the marks of `text`, counting its bytes in `steps`: marking_pass.h's `mark_text`, which the top
// hands to `Scan` since it calls up into the readings that hold the `Scan`.
using MarkText = TextMarks (*)(std::string_view text, std::size_t& steps);

// A text as the readings of its values share it: its bytes, its marks (listed by `mark_text` the first time a reading
// asks for them) and the bytes and places its searches stepped over, which tests pin to a few times the text.
class Scan {
public:
    Scan(std::string_view text, MarkText mark_text)
        : m_text(text)
        , m_mark_text(mark_text)
    {
    }

    std::string_view text() const
    {
        return m_text;
    }

    std::size_t size() const
    {
        return m_text.size();
    }

    std::size_t& steps()
    {
        return m_steps;
    }

    TextMarks const& marks()
    {
        if (!m_marks) [[unlikely]]
            list_marks();
        return *m_marks;
    }

    // The first index at or after `from` where one of `set` stands, by the kept rule of kept_search.h with `search`;
    // the text's size when none does.
    std::size_t first(MarkSearch& search, MarkSet const& set, std::size_t from)
    {
        return search.find(MarkedPlaces(marks(), set, m_text.size()), from, m_steps);
    }

    // The first index at or after `from` where one of `set` stands and that passes `test`, a test of an index that
    // never changes for `search`, by the kept rule; the text's size when none does.
    template <typename Test>
    std::size_t first(MarkSearch& search, MarkSet const& set, std::size_t from, Test const& test)
    {
        return search.find(MarkedPlaces(marks(), set, m_text.size()), from, m_steps, test);
    }

    // The first index at or after `from` where one of `set` stands, by the fresh rule of kept_search.h: for a reading
    // whose searches step over stretches that never overlap.
    std::size_t first_afresh(MarkSet const& set, std::size_t from)
    {
        return marks().first(set, from, m_steps);
    }

    // Past the characters from `from` on that `holds` is true of.
    template <typename Holds>
    std::size_t past(std::size_t from, Holds const& holds)
    {
        auto index = from;
        while (index < m_text.size() && holds(m_text[index]))
            ++index;
        m_steps += index - from;
        return index;
    }

private:
    // Apart, so that the look for the marks that every search makes stays a few instructions.
    [[gnu::noinline]] void list_marks()
    {
        m_marks.emplace(m_mark_text(m_text, m_steps));
    }

    std::string_view m_text;
    MarkText m_mark_text;
    std::size_t m_steps { 0 };
    std::optional<TextMarks> m_marks;
};

}
