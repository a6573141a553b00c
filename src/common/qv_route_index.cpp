// The route index: distinct patterns found through their literal text, and
// one table of buckets from which the walk's choice follows without walking.
// A bucket is a set of routes that share a virtual host group v and all hold
// one matching URI pattern P: the routes of one (URI group, v) pair, probed
// for each matching P of the group, or, for a P that many groups share, the
// routes of (P, v); each bucket keeps the position of its first route.
//
// Why the answer is the walk's: a route's score is its virtual host group's
// best numbers plus the best numbers of the matching patterns of its URI
// group, so it is the best, over those patterns P, of vhost(v) + P; a bucket
// probed for P has key vhost(v) + P, and its first route scores at least that.
// The walk replaces its best route only by a strictly better one, so every
// route it takes on the way is the first route of a bucket whose key equals
// that route's score; going through the buckets the request hits in order of
// their first routes, and keeping the strictly better ones, takes the same
// routes in the same order, including the one without a server group at
// which the walk stops.
#include "qv_route_index.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_pattern.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_route.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

namespace {

constexpr uint32_t KIND_EXACT = 1;   // the whole subject equals the text
constexpr uint32_t KIND_PREFIX = 2;  // the subject begins with the text
constexpr uint32_t KIND_SUFFIX = 3;  // the subject ends with the text

// A URI pattern in more groups than this (such as a "*.jsp" that every
// application lists) has buckets of its own, one per virtual host group; the
// others reach their routes through the (URI group, virtual host group) pairs
// of the groups that hold them, which costs no memory beyond one bucket per
// route.
constexpr uint32_t SHARED_GROUPS = 8;
// Bucket keys: (0, vhost) for routes without a URI group, (pattern id + 1,
// vhost) for a shared pattern, (PAIR_TAG | URI group id + 1, vhost) for a pair.
constexpr uint32_t PAIR_TAG = 0x80000000u;

// Room per request, on the stack; a request that needs more is walked.
constexpr uint32_t VHOST_ROOM = 32;  // matching virtual host groups, with "no group"
constexpr uint32_t URI_ROOM = 64;    // matching URI patterns, with "no group"
constexpr uint32_t HIT_ROOM = 256;   // buckets a request hits

constexpr uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr uint64_t FNV_PRIME = 1099511628211ull;

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

// Host names are compared without regard to case, in ASCII: a host name or
// a host pattern with other bytes is never looked up by its text.
inline unsigned char foldByte(char c, bool fold) {
    auto b = static_cast<unsigned char>(c);
    return fold && b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}
inline uint64_t hashStep(uint64_t h, char c, bool fold) {
    return (h ^ foldByte(c, fold)) * FNV_PRIME;
}
inline uint64_t hashFinish(uint64_t h, uint32_t kind, size_t length) {
    return mix(h ^ (static_cast<uint64_t>(length) << 2) ^ kind);
}

// Suffixes are hashed from their last byte backwards, as a lookup reads them.
uint64_t literalHash(const char* text, size_t length, uint32_t kind, bool fold) {
    uint64_t h = FNV_OFFSET;
    if (kind == KIND_SUFFIX) {
        for (size_t i = length; i-- > 0;) h = hashStep(h, text[i], fold);
    } else {
        for (size_t i = 0; i < length; ++i) h = hashStep(h, text[i], fold);
    }
    return hashFinish(h, kind, length);
}

int compareText(const char* a, const char* b, size_t length, bool fold) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char x = foldByte(a[i], fold);
        unsigned char y = foldByte(b[i], fold);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool isBetter(int32_t score, int32_t exact, int32_t bestScore, int32_t bestExact) {
    return score > bestScore || (score == bestScore && exact > bestExact);
}

uint64_t pairKey(uint32_t high, uint32_t low) {
    return (static_cast<uint64_t>(high) << 32) | low;
}

// A growable array of plain records; push reports an allocation failure.
template <typename T>
class Array {
   public:
    Array() = default;
    ~Array() { free(data_); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    [[nodiscard]] bool push(const T& value) {
        if (size_ == capacity_ && !reserve(capacity_ != 0 ? capacity_ * 2 : 16)) return false;
        data_[size_++] = value;
        return true;
    }
    [[nodiscard]] bool reserve(uint32_t capacity) {
        if (capacity <= capacity_) return true;
        auto* data = static_cast<T*>(realloc(data_, static_cast<size_t>(capacity) * sizeof(T)));
        if (data == nullptr) return false;
        data_ = data;
        capacity_ = capacity;
        return true;
    }
    void clear() {
        free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    // Gives back what the doubling left unused; the array stays as it is on failure.
    void shrink() {
        if (size_ == capacity_ || size_ == 0) return;
        auto* data = static_cast<T*>(realloc(data_, static_cast<size_t>(size_) * sizeof(T)));
        if (data == nullptr) return;
        data_ = data;
        capacity_ = size_;
    }
    uint32_t size() const { return size_; }
    T& operator[](uint32_t i) { return data_[i]; }
    const T& operator[](uint32_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

   private:
    T* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

// Open addressing from 64-bit keys to 32-bit values; the first value stored
// under a key stays.
class U64Map {
   public:
    U64Map() = default;
    ~U64Map() {
        free(keys_);
        free(values_);
    }
    U64Map(const U64Map&) = delete;
    U64Map& operator=(const U64Map&) = delete;

    [[nodiscard]] bool reserve(uint32_t count) {
        uint32_t capacity = 16;
        while (capacity < count * 2 && capacity < (1u << 31)) capacity *= 2;
        return capacity <= capacity_ || rehash(capacity);
    }
    // Stores value under key unless the key is there already; *stored gets
    // the value the map keeps. False when an allocation fails.
    [[nodiscard]] bool insert(uint64_t key, uint32_t value, uint32_t* stored) {
        if ((count_ + 1) * 2 > capacity_ && !rehash(capacity_ != 0 ? capacity_ * 2 : 16))
            return false;
        uint64_t stamp = key + 1;  // 0 marks a free slot
        for (uint32_t i = static_cast<uint32_t>(mix(key)) & (capacity_ - 1);;
             i = (i + 1) & (capacity_ - 1)) {
            if (keys_[i] == 0) {
                keys_[i] = stamp;
                values_[i] = value;
                ++count_;
                *stored = value;
                return true;
            }
            if (keys_[i] == stamp) {
                *stored = values_[i];
                return true;
            }
        }
    }
    const uint32_t* find(uint64_t key) const {
        if (capacity_ == 0) return nullptr;
        uint64_t stamp = key + 1;
        for (uint32_t i = static_cast<uint32_t>(mix(key)) & (capacity_ - 1);;
             i = (i + 1) & (capacity_ - 1)) {
            if (keys_[i] == stamp) return &values_[i];
            if (keys_[i] == 0) return nullptr;
        }
    }

   private:
    bool rehash(uint32_t capacity) {
        auto* keys = static_cast<uint64_t*>(calloc(capacity, sizeof(uint64_t)));
        auto* values = static_cast<uint32_t*>(malloc(static_cast<size_t>(capacity) * 4));
        if (keys == nullptr || values == nullptr) {
            free(keys);
            free(values);
            return false;
        }
        for (uint32_t j = 0; j < capacity_; ++j) {
            if (keys_[j] == 0) continue;
            uint32_t i = static_cast<uint32_t>(mix(keys_[j] - 1)) & (capacity - 1);
            while (keys[i] != 0) i = (i + 1) & (capacity - 1);
            keys[i] = keys_[j];
            values[i] = values_[j];
        }
        free(keys_);
        free(values_);
        keys_ = keys;
        values_ = values;
        capacity_ = capacity;
        return true;
    }

    uint64_t* keys_ = nullptr;
    uint32_t* values_ = nullptr;
    uint32_t capacity_ = 0;  // a power of two, or 0
    uint32_t count_ = 0;
};

// The patterns of one side (URIs or host names) by what a subject must
// contain for them to match: a whole text, a prefix or a suffix, looked up in
// one hash table; the patterns with none of these (such as "*x*") and, for
// host names, the definitions of any host are tried for every subject.
// Candidates are only that: the caller still matches each pattern.
class LiteralSide {
   public:
    explicit LiteralSide(bool fold) : fold_(fold) {}
    LiteralSide(const LiteralSide&) = delete;
    LiteralSide& operator=(const LiteralSide&) = delete;
    ~LiteralSide() { free(slots_); }

    // Files pattern `id` under what it needs; false when an allocation fails.
    [[nodiscard]] bool add(uint32_t id, const Pattern* pattern) {
        if (pattern == nullptr) return always_.push(id);
        // texts outside ASCII are not folded alike by every locale
        if (fold_) {
            for (const PatternPiece* p = pattern; p != nullptr; p = p->next)
                for (int32_t i = 0; i < p->length; ++i)
                    if (static_cast<unsigned char>(p->text[i]) >= 0x80) return always_.push(id);
        }
        if (!pattern->floating) {
            uint32_t kind = pattern->next == nullptr ? KIND_EXACT : KIND_PREFIX;
            return keys_.push(
                Key{0, pattern->text, static_cast<uint32_t>(pattern->length), kind, id});
        }
        const PatternPiece* last = pattern;
        while (last->next != nullptr) last = last->next;
        if (last->length == 0) return always_.push(id);
        return keys_.push(Key{0, last->text, static_cast<uint32_t>(last->length), KIND_SUFFIX, id});
    }

    // Builds the table from what was added; false when an allocation fails.
    [[nodiscard]] bool finish() {
        for (Key& k : keys_) k.hash = literalHash(k.text, k.length, k.kind, fold_);
        bool fold = fold_;
        std::sort(keys_.begin(), keys_.end(), [fold](const Key& a, const Key& b) {
            if (a.kind != b.kind) return a.kind < b.kind;
            if (a.length != b.length) return a.length < b.length;
            if (a.hash != b.hash) return a.hash < b.hash;
            int c = compareText(a.text, b.text, a.length, fold);
            if (c != 0) return c < 0;
            return a.id < b.id;
        });
        uint32_t distinct = 0;
        for (uint32_t i = 0; i < keys_.size(); ++i)
            if (i == 0 || !sameKey(keys_[i - 1], keys_[i])) ++distinct;
        uint32_t capacity = 16;
        while (capacity < distinct * 2) capacity *= 2;
        slots_ = static_cast<Slot*>(calloc(capacity, sizeof(Slot)));
        if (slots_ == nullptr || !candidates_.reserve(keys_.size())) return false;
        mask_ = capacity - 1;
        for (uint32_t i = 0; i < keys_.size(); ++i) {
            const Key& k = keys_[i];
            if (i == 0 || !sameKey(keys_[i - 1], k)) {
                uint32_t s = static_cast<uint32_t>(k.hash) & mask_;
                while (slots_[s].count != 0) s = (s + 1) & mask_;
                slots_[s] = Slot{k.hash, k.text, k.length, k.kind, candidates_.size(), 0};
                last_ = &slots_[s];
                if (k.kind == KIND_EXACT) hasExact_ = true;
                Array<uint32_t>& lengths = k.kind == KIND_SUFFIX ? suffixLengths_ : prefixLengths_;
                if (k.kind != KIND_EXACT &&
                    (lengths.size() == 0 || lengths[lengths.size() - 1] != k.length) &&
                    !lengths.push(k.length))
                    return false;
            }
            if (!candidates_.push(k.id)) return false;
            ++last_->count;
        }
        // the texts stay in the patterns; the build keys go
        keys_.clear();
        candidates_.shrink();
        prefixLengths_.shrink();
        suffixLengths_.shrink();
        always_.shrink();
        return true;
    }

    // Calls visit(id) for every candidate pattern of subject[0, length);
    // false as soon as a call does.
    template <typename Visit>
    bool visit(const char* subject, size_t length, Visit&& onCandidate) const {
        for (uint32_t id : always_)
            if (!onCandidate(id)) return false;
        if (slots_ == nullptr) return true;
        // forward: the prefixes that some pattern begins with, then the whole
        uint64_t h = FNV_OFFSET;
        uint32_t next = 0;
        size_t forward = hasExact_ ? length : 0;
        if (prefixLengths_.size() != 0)
            forward = std::max<size_t>(
                forward, std::min<size_t>(length, prefixLengths_[prefixLengths_.size() - 1]));
        for (size_t i = 0; i < forward;) {
            h = hashStep(h, subject[i], fold_);
            ++i;
            while (next < prefixLengths_.size() && prefixLengths_[next] < i) ++next;
            if (next < prefixLengths_.size() && prefixLengths_[next] == i &&
                !visitSlot(KIND_PREFIX, h, subject, i, onCandidate))
                return false;
        }
        if (hasExact_ && !visitSlot(KIND_EXACT, h, subject, length, onCandidate)) return false;
        // backward: the suffixes that some pattern ends with
        h = FNV_OFFSET;
        next = 0;
        size_t backward = suffixLengths_.size() != 0
                              ? std::min<size_t>(length, suffixLengths_[suffixLengths_.size() - 1])
                              : 0;
        for (size_t i = 0; i < backward;) {
            h = hashStep(h, subject[length - 1 - i], fold_);
            ++i;
            while (next < suffixLengths_.size() && suffixLengths_[next] < i) ++next;
            if (next < suffixLengths_.size() && suffixLengths_[next] == i &&
                !visitSlot(KIND_SUFFIX, h, subject + length - i, i, onCandidate))
                return false;
        }
        return true;
    }

   private:
    struct Key {
        uint64_t hash;
        const char* text;  // borrowed from the pattern
        uint32_t length;
        uint32_t kind;
        uint32_t id;
    };
    struct Slot {
        uint64_t hash;
        const char* text;  // borrowed from the pattern
        uint32_t length;
        uint32_t kind;
        uint32_t first;  // in candidates_
        uint32_t count;  // 0 for a free slot
    };

    bool sameKey(const Key& a, const Key& b) const {
        return a.kind == b.kind && a.length == b.length && a.hash == b.hash &&
               compareText(a.text, b.text, a.length, fold_) == 0;
    }

    template <typename Visit>
    bool visitSlot(uint32_t kind, uint64_t partial, const char* text, size_t length,
                   Visit&& onCandidate) const {
        uint64_t hash = hashFinish(partial, kind, length);
        for (uint32_t s = static_cast<uint32_t>(hash) & mask_; slots_[s].count != 0;
             s = (s + 1) & mask_) {
            const Slot& slot = slots_[s];
            if (slot.hash != hash || slot.kind != kind || slot.length != length ||
                compareText(slot.text, text, length, fold_) != 0)
                continue;
            for (uint32_t c = slot.first; c < slot.first + slot.count; ++c)
                if (!onCandidate(candidates_[c])) return false;
            return true;
        }
        return true;
    }

    bool fold_;
    bool hasExact_ = false;
    Slot* slots_ = nullptr;
    uint32_t mask_ = 0;
    Slot* last_ = nullptr;  // build only
    Array<Key> keys_;       // build only
    Array<uint32_t> candidates_;
    Array<uint32_t> prefixLengths_;  // ascending, distinct
    Array<uint32_t> suffixLengths_;  // ascending, distinct
    Array<uint32_t> always_;
};

// One distinct URI pattern (same text, score and exact-match count).
struct UriPattern {
    const Pattern* pattern;
    int32_t score;
    int32_t exact;
    uint32_t firstGroup;  // in patternGroups
    uint32_t groupCount;
};

// One distinct host pattern (null for any host) and the (group, port) pairs
// of the virtual hosts that define it.
struct HostPattern {
    const Pattern* pattern;
    int32_t score;
    int32_t exact;
    uint32_t firstEntry;
    uint32_t entryCount;
};
struct HostEntry {
    uint32_t vhostKey;  // virtual host group id + 1
    int32_t port;       // -1 for any port
};

struct RouteSlot {
    Route* route;
    uint32_t uriKey;  // URI group id + 1, 0 for a route without one
};

// A pattern of a URI group, with the group's first URI (in list order) that has it.
struct GroupPattern {
    uint32_t group;
    uint32_t pattern;
    const Uri* uri;
    uint32_t position;
};

// What a request matches on one side: a group (virtual hosts) or a pattern
// (URIs) by key, with its numbers. Key 0 stands for routes that name no group.
struct Matched {
    uint32_t key;
    int32_t score;
    int32_t exact;
};

struct Hit {
    uint32_t position;  // of the bucket's first route
    int32_t score;
    int32_t exact;
    uint32_t patternKey;  // URI pattern id + 1, 0 for no URI group
};

}  // namespace

struct RouteIndex {
    int32_t check = 0;
    Array<RouteSlot> routes;  // in list order
    Array<UriPattern> uriPatterns;
    LiteralSide uriSide{false};
    Array<HostPattern> hostPatterns;
    Array<HostEntry> hostEntries;
    LiteralSide hostSide{true};
    Array<GroupPattern> groupPatterns;  // by group, then pattern
    Array<uint32_t> groupFirst;         // group g: groupFirst[g] .. groupFirst[g + 1]
    Array<uint32_t> patternGroups;      // the groups of each URI pattern, ascending
    U64Map buckets;                     // bucket key (above) -> first route position
};

namespace {

struct UriRef {
    const char* name;
    int32_t score;
    int32_t exact;
    uint32_t group;
    uint32_t position;
    const Uri* uri;
};

struct HostRef {
    const char* name;  // null for any host
    int32_t score;
    int32_t exact;
    uint32_t vhostKey;
    int32_t port;
    const Pattern* pattern;
};

int compareNames(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    return strcmp(a, b);
}

// Gives a pointer a dense id (its position in `items`).
template <typename T>
bool idOf(U64Map& ids, Array<T*>& items, T* item, uint32_t* id) {
    if (!ids.insert(reinterpret_cast<uintptr_t>(item), items.size(), id)) return false;
    return *id != items.size() || items.push(item);
}

// The routes in list order, with dense ids for their groups.
bool collectRoutes(RouteIndex* index, Config* config, Array<VhostGroup*>& vhostGroups,
                   Array<UriGroup*>& uriGroups, Array<uint32_t>& routeVhostKeys) {
    U64Map vhostIds;
    U64Map uriIds;
    ListElement* element = config->routes != nullptr ? config->routes->head : nullptr;
    for (; element != nullptr && element->data != nullptr; element = element->next) {
        auto* route = static_cast<Route*>(element->data);
        uint32_t vhostKey = 0;
        uint32_t uriKey = 0;
        uint32_t id = 0;
        if (route->vhostGroup != nullptr) {
            if (!idOf(vhostIds, vhostGroups, route->vhostGroup, &id)) return false;
            vhostKey = id + 1;
        }
        if (route->uriGroup != nullptr) {
            if (!idOf(uriIds, uriGroups, route->uriGroup, &id)) return false;
            uriKey = id + 1;
        }
        if (!index->routes.push(RouteSlot{route, uriKey}) || !routeVhostKeys.push(vhostKey))
            return false;
    }
    return true;
}

// Distinct URI patterns with the groups that hold them, and the patterns of
// each group with the group's first URI of each. False with *unsorted set
// when a group is out of score order.
bool collectUris(RouteIndex* index, Array<UriGroup*>& uriGroups, bool* unsorted) {
    Array<UriRef> refs;
    for (uint32_t g = 0; g < uriGroups.size(); ++g) {
        int32_t previous = INT32_MIN;
        uint32_t position = 0;
        ListElement* element = uriGroups[g]->uris != nullptr ? uriGroups[g]->uris->head : nullptr;
        for (; element != nullptr && element->data != nullptr; element = element->next) {
            auto* def = static_cast<Uri*>(element->data);
            if (def->score < previous) {
                *unsorted = true;
                return false;
            }
            previous = def->score;
            // score 0 never wins, a missing pattern never matches
            if (def->pattern != nullptr && def->name != nullptr && def->score > 0 &&
                !refs.push(UriRef{def->name, def->score, def->exactMatch, g, position, def}))
                return false;
            ++position;
        }
    }
    std::sort(refs.begin(), refs.end(), [](const UriRef& a, const UriRef& b) {
        int c = strcmp(a.name, b.name);
        if (c != 0) return c < 0;
        if (a.score != b.score) return a.score < b.score;
        if (a.exact != b.exact) return a.exact < b.exact;
        if (a.group != b.group) return a.group < b.group;
        return a.position < b.position;
    });
    uint32_t pattern = 0;
    for (uint32_t i = 0; i < refs.size(); ++i) {
        const UriRef& r = refs[i];
        bool newPattern = i == 0 || strcmp(refs[i - 1].name, r.name) != 0 ||
                          refs[i - 1].score != r.score || refs[i - 1].exact != r.exact;
        if (newPattern) {
            pattern = index->uriPatterns.size();
            if (!index->uriPatterns.push(
                    UriPattern{r.uri->pattern, r.score, r.exact, index->patternGroups.size(), 0}))
                return false;
        }
        if (!newPattern && refs[i - 1].group == r.group) continue;  // a later copy in the group
        if (!index->groupPatterns.push(GroupPattern{r.group, pattern, r.uri, r.position}) ||
            !index->patternGroups.push(r.group))
            return false;
        ++index->uriPatterns[pattern].groupCount;
    }
    std::sort(index->groupPatterns.begin(), index->groupPatterns.end(),
              [](const GroupPattern& a, const GroupPattern& b) {
                  return a.group != b.group ? a.group < b.group : a.pattern < b.pattern;
              });
    if (!index->groupFirst.reserve(uriGroups.size() + 1)) return false;
    uint32_t at = 0;
    for (uint32_t g = 0; g <= uriGroups.size(); ++g) {
        while (at < index->groupPatterns.size() && index->groupPatterns[at].group < g) ++at;
        if (!index->groupFirst.push(at)) return false;
    }
    for (uint32_t p = 0; p < index->uriPatterns.size(); ++p)
        if (!index->uriSide.add(p, index->uriPatterns[p].pattern)) return false;
    return index->uriSide.finish();
}

// Distinct host patterns with their (group, port) entries; vhostLive[g] is
// set for the groups that have a virtual host that can match at all.
bool collectHosts(RouteIndex* index, Array<VhostGroup*>& vhostGroups, Array<uint8_t>& vhostLive) {
    Array<HostRef> refs;
    for (uint32_t g = 0; g < vhostGroups.size(); ++g) {
        if (!vhostLive.push(0)) return false;
        ListElement* element =
            vhostGroups[g]->vhosts != nullptr ? vhostGroups[g]->vhosts->head : nullptr;
        for (; element != nullptr && element->data != nullptr; element = element->next) {
            auto* vhost = static_cast<Vhost*>(element->data);
            // score 0 never counts as a match; a name without a pattern never matches
            if (vhost->score <= 0 || (vhost->hostName != nullptr && vhost->pattern == nullptr))
                continue;
            if (!refs.push(HostRef{vhost->hostName, vhost->score, vhost->exactMatch, g + 1,
                                   vhost->port, vhost->pattern}))
                return false;
            vhostLive[g] = 1;
        }
    }
    std::sort(refs.begin(), refs.end(), [](const HostRef& a, const HostRef& b) {
        int c = compareNames(a.name, b.name);
        if (c != 0) return c < 0;
        if (a.score != b.score) return a.score < b.score;
        return a.exact < b.exact;
    });
    for (uint32_t i = 0; i < refs.size(); ++i) {
        const HostRef& r = refs[i];
        if (i == 0 || compareNames(refs[i - 1].name, r.name) != 0 || refs[i - 1].score != r.score ||
            refs[i - 1].exact != r.exact) {
            if (!index->hostPatterns.push(
                    HostPattern{r.pattern, r.score, r.exact, index->hostEntries.size(), 0}))
                return false;
        }
        if (!index->hostEntries.push(HostEntry{r.vhostKey, r.port})) return false;
        ++index->hostPatterns[index->hostPatterns.size() - 1].entryCount;
    }
    for (uint32_t p = 0; p < index->hostPatterns.size(); ++p)
        if (!index->hostSide.add(p, index->hostPatterns[p].pattern)) return false;
    return index->hostSide.finish();
}

// The buckets of every route that can match, with the position of the first
// route in each: its (URI group, virtual host group) pair, and a bucket for
// each shared pattern of its URI group.
bool fillBuckets(RouteIndex* index, const Array<uint32_t>& routeVhostKeys,
                 const Array<uint8_t>& vhostLive) {
    if (!index->buckets.reserve(index->routes.size())) return false;
    for (uint32_t position = 0; position < index->routes.size(); ++position) {
        uint32_t vhostKey = routeVhostKeys[position];
        if (vhostKey != 0 && vhostLive[vhostKey - 1] == 0) continue;  // never matches
        uint32_t uriKey = index->routes[position].uriKey;
        uint32_t stored = 0;
        if (uriKey == 0) {
            if (!index->buckets.insert(pairKey(0, vhostKey), position, &stored)) return false;
            continue;
        }
        uint32_t first = index->groupFirst[uriKey - 1];
        uint32_t end = index->groupFirst[uriKey];
        if (first == end) continue;  // nothing in the group can match
        if (!index->buckets.insert(pairKey(PAIR_TAG | uriKey, vhostKey), position, &stored))
            return false;
        for (uint32_t at = first; at < end; ++at) {
            uint32_t pattern = index->groupPatterns[at].pattern;
            if (index->uriPatterns[pattern].groupCount > SHARED_GROUPS &&
                !index->buckets.insert(pairKey(pattern + 1, vhostKey), position, &stored))
                return false;
        }
    }
    return true;
}

bool build(RouteIndex* index, Config* config, bool* unsorted) {
    Array<VhostGroup*> vhostGroups;
    Array<UriGroup*> uriGroups;
    Array<uint32_t> routeVhostKeys;
    Array<uint8_t> vhostLive;
    if (!collectRoutes(index, config, vhostGroups, uriGroups, routeVhostKeys) ||
        !collectUris(index, uriGroups, unsorted) || !collectHosts(index, vhostGroups, vhostLive) ||
        !fillBuckets(index, routeVhostKeys, vhostLive))
        return false;
    index->routes.shrink();
    index->uriPatterns.shrink();
    index->hostPatterns.shrink();
    index->hostEntries.shrink();
    index->groupPatterns.shrink();
    index->patternGroups.shrink();
    return true;
}

// The virtual host groups that match host:port, each with its best virtual
// host's numbers, after groups[0] for routes without a group. False when the
// index cannot tell.
bool matchHosts(const RouteIndex* index, const char* host, int32_t port, Matched* groups,
                uint32_t* count) {
    uint32_t n = 1;
    groups[0] = Matched{0, 0, 0};
    auto visit = [&](uint32_t id) -> bool {
        const HostPattern& hp = index->hostPatterns[id];
        if (hp.pattern != nullptr &&
            (host == nullptr || patternCaseMatch(hp.pattern, host) == nullptr))
            return true;
        for (uint32_t e = hp.firstEntry; e < hp.firstEntry + hp.entryCount; ++e) {
            const HostEntry& entry = index->hostEntries[e];
            if (entry.port != -1 && entry.port != port) continue;
            uint32_t g = 1;
            while (g < n && groups[g].key != entry.vhostKey) ++g;
            if (g == n) {
                if (n == VHOST_ROOM) return false;
                groups[n++] = Matched{entry.vhostKey, hp.score, hp.exact};
            } else if (isBetter(hp.score, hp.exact, groups[g].score, groups[g].exact)) {
                groups[g].score = hp.score;
                groups[g].exact = hp.exact;
            }
        }
        return true;
    };
    size_t length = 0;
    if (host != nullptr) {
        for (; host[length] != '\0'; ++length)
            if (static_cast<unsigned char>(host[length]) >= 0x80) return false;
    }
    // without a host name only the definitions of any host can match
    if (!index->hostSide.visit(host != nullptr ? host : "", length, visit)) return false;
    *count = n;
    return true;
}

// The URI patterns that match the URI (the part before a ';', as the walk
// sees it) and are not beyond its full length, after patterns[0] for routes
// without a URI group.
bool matchUris(const RouteIndex* index, char* uri, Matched* patterns, uint32_t* count) {
    uint32_t n = 1;
    patterns[0] = Matched{0, 0, 0};
    if (uri != nullptr) {
        size_t full = strlen(uri);
        char* semicolon = strchr(uri, ';');
        if (semicolon != nullptr) *semicolon = '\0';
        size_t cut = semicolon != nullptr ? static_cast<size_t>(semicolon - uri) : full;
        auto visit = [&](uint32_t id) -> bool {
            const UriPattern& p = index->uriPatterns[id];
            if (static_cast<size_t>(p.score) > full) return true;
            if (patternMatch(p.pattern, uri) == nullptr) return true;
            if (n == URI_ROOM) return false;
            patterns[n++] = Matched{id + 1, p.score, p.exact};
            return true;
        };
        bool answered = index->uriSide.visit(uri, cut, visit);
        if (semicolon != nullptr) *semicolon = ';';
        if (!answered) return false;
    }
    *count = n;
    return true;
}

// Calls onBucket(position of its first route) for each bucket with routes
// of the URI pattern (key 0: routes without a URI group) and the virtual host
// group; false as soon as a call does.
template <typename OnBucket>
bool forEachBucket(const RouteIndex* index, uint32_t patternKey, uint32_t vhostKey,
                   OnBucket&& onBucket) {
    if (patternKey == 0 || index->uriPatterns[patternKey - 1].groupCount > SHARED_GROUPS) {
        const uint32_t* position = index->buckets.find(pairKey(patternKey, vhostKey));
        return position == nullptr || onBucket(*position);
    }
    const UriPattern& p = index->uriPatterns[patternKey - 1];
    for (uint32_t i = p.firstGroup; i < p.firstGroup + p.groupCount; ++i) {
        const uint32_t* position =
            index->buckets.find(pairKey(PAIR_TAG | (index->patternGroups[i] + 1), vhostKey));
        if (position != nullptr && !onBucket(*position)) return false;
    }
    return true;
}

// The group's first URI with the pattern, or null.
const GroupPattern* groupPattern(const RouteIndex* index, uint32_t group, uint32_t pattern) {
    const GroupPattern* first = index->groupPatterns.begin() + index->groupFirst[group];
    const GroupPattern* end = index->groupPatterns.begin() + index->groupFirst[group + 1];
    const GroupPattern* at = std::lower_bound(
        first, end, pattern, [](const GroupPattern& gp, uint32_t p) { return gp.pattern < p; });
    return at != end && at->pattern == pattern ? at : nullptr;
}

}  // namespace

RouteIndex* routeIndexCreate(Config* config) {
    if (config == nullptr) return nullptr;
    auto* index = new (std::nothrow) RouteIndex();
    if (index == nullptr) {
        QV_ERROR("qv_route_index: routeIndexCreate: Failed to allocate the route index");
        return nullptr;
    }
    bool unsorted = false;
    if (!build(index, config, &unsorted)) {
        if (unsorted)
            QV_WARN(
                "qv_route_index: routeIndexCreate: A URI group is out of score order; routes are matched without the index");
        else
            QV_ERROR(
                "qv_route_index: routeIndexCreate: Failed to allocate the route index; routes are matched without it");
        delete index;
        return nullptr;
    }
    const char* check = getenv("TOLVARO_ROUTE_CHECK");
    index->check = check != nullptr && *check != '\0' && strcmp(check, "0") != 0 ? 1 : 0;
    QV_DEBUG(
        "qv_route_index: routeIndexCreate: Indexed %u routes, %u URI patterns, %u host patterns%s",
        index->routes.size(), index->uriPatterns.size(), index->hostPatterns.size(),
        index->check != 0 ? "; every answer is checked against the walk" : "");
    return index;
}

void routeIndexDestroy(RouteIndex* index) {
    delete index;
}

int32_t routeIndexCheckRequested(const RouteIndex* index) {
    return index != nullptr ? index->check : 0;
}

int routeIndexFind(const RouteIndex* index, const char* host, int32_t port, char* uri,
                   RouteChoice* choice) {
    if (index == nullptr || choice == nullptr) return ROUTE_INDEX_DECLINED;
    Matched groups[VHOST_ROOM];
    Matched patterns[URI_ROOM];
    uint32_t groupCount = 0;
    uint32_t patternCount = 0;
    if (!matchHosts(index, host, port, groups, &groupCount) ||
        !matchUris(index, uri, patterns, &patternCount))
        return ROUTE_INDEX_DECLINED;

    Hit hits[HIT_ROOM];
    uint32_t hitCount = 0;
    for (uint32_t g = 0; g < groupCount; ++g) {
        for (uint32_t p = 0; p < patternCount; ++p) {
            int32_t score = groups[g].score + patterns[p].score;
            int32_t exact = groups[g].exact + patterns[p].exact;
            uint32_t patternKey = patterns[p].key;
            bool room = forEachBucket(index, patternKey, groups[g].key, [&](uint32_t position) {
                if (hitCount == HIT_ROOM) return false;
                hits[hitCount++] = Hit{position, score, exact, patternKey};
                return true;
            });
            if (!room) return ROUTE_INDEX_DECLINED;
        }
    }
    // in list order; of one route's hits the best first, which is its score
    std::sort(hits, hits + hitCount, [](const Hit& a, const Hit& b) {
        if (a.position != b.position) return a.position < b.position;
        return isBetter(a.score, a.exact, b.score, b.exact);
    });

    int32_t highScore = 0;
    int32_t highExact = 0;
    const Hit* best = nullptr;
    for (uint32_t i = 0; i < hitCount; ++i) {
        const Hit& hit = hits[i];
        if (i > 0 && hits[i - 1].position == hit.position) continue;
        if (!isBetter(hit.score, hit.exact, highScore, highExact)) continue;
        // the walk stops at the first better route that has no server group
        if (index->routes[hit.position].route->serverGroup == nullptr)
            return ROUTE_INDEX_NO_SERVER_GROUP;
        highScore = hit.score;
        highExact = hit.exact;
        best = &hit;
    }
    if (best == nullptr || highScore == 0) return ROUTE_INDEX_NO_MATCH;

    const RouteSlot& slot = index->routes[best->position];
    const char* cookie = nullptr;
    const char* url = nullptr;
    if (slot.uriKey != 0) {
        // the group's first URI among its best matching patterns
        const UriPattern& won = index->uriPatterns[best->patternKey - 1];
        const GroupPattern* first = nullptr;
        for (uint32_t p = 1; p < patternCount; ++p) {
            if (patterns[p].score != won.score || patterns[p].exact != won.exact) continue;
            const GroupPattern* gp = groupPattern(index, slot.uriKey - 1, patterns[p].key - 1);
            if (gp != nullptr && (first == nullptr || gp->position < first->position)) first = gp;
        }
        if (first == nullptr) return ROUTE_INDEX_DECLINED;  // cannot happen: the winner is one
        cookie = first->uri->affinityCookie;
        url = first->uri->affinityURL;
    }
    choice->serverGroup = slot.route->serverGroup;
    choice->vhostGroup = slot.route->vhostGroup;
    choice->affinityCookie = cookie;
    choice->affinityURL = url;
    choice->score = highScore;
    choice->exact = highExact;
    return ROUTE_INDEX_MATCH;
}

int routeIndexAnyRoute(const RouteIndex* index, const char* host, int32_t port, char* uri) {
    if (index == nullptr) return ROUTE_INDEX_DECLINED;
    Matched groups[VHOST_ROOM];
    uint32_t groupCount = 0;
    if (!matchHosts(index, host, port, groups, &groupCount)) return ROUTE_INDEX_DECLINED;
    // the first route that matches suffices: routes without a URI group first,
    // then each matching pattern as soon as it is found
    auto routed = [&](uint32_t patternKey) {
        for (uint32_t g = 0; g < groupCount; ++g)
            if (!forEachBucket(index, patternKey, groups[g].key, [](uint32_t) { return false; }))
                return true;
        return false;
    };
    if (routed(0)) return ROUTE_INDEX_MATCH;
    if (uri == nullptr) return ROUTE_INDEX_NO_MATCH;
    size_t full = strlen(uri);
    char* semicolon = strchr(uri, ';');
    if (semicolon != nullptr) *semicolon = '\0';
    size_t cut = semicolon != nullptr ? static_cast<size_t>(semicolon - uri) : full;
    bool found = false;
    index->uriSide.visit(uri, cut, [&](uint32_t id) -> bool {
        const UriPattern& p = index->uriPatterns[id];
        if (static_cast<size_t>(p.score) > full || patternMatch(p.pattern, uri) == nullptr)
            return true;
        found = routed(id + 1);
        return !found;
    });
    if (semicolon != nullptr) *semicolon = ';';
    return found ? ROUTE_INDEX_MATCH : ROUTE_INDEX_NO_MATCH;
}
