// What the parts of the configuration reader share: the helpers of the element
// handlers, the name resolution and weight reduction at the end of the Config
// element, and the echo of the file into the log. Private to the reader.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib_util.h"
#include "qv_config.h"
#include "qv_config_parser.h"
#include "qv_list.h"

namespace configparser {

// Records the first failure of the reading and stops it (returns 0).
int fail(ConfigParser* parser, int32_t status);
// Names of the file compare without regard to case.
bool is(const char* text, const char* word);
const char* printable(const char* text);
const char* attributeName(NvPair* pair);
const char* attributeValue(NvPair* pair);
// Optional blanks, an optional sign and the digits that follow; no digits give
// 0. Values beyond the range saturate instead of wrapping.
int64_t parseInteger(const char* text);
int32_t toInt32(const char* text);
// Three ServerCluster attributes are on unless written as "False".
int32_t stringToInvertedBoolean(const char* value);

// The attributes of a start tag, in the order the XML reader hands them over
// (last written first): for (NvPair* pair : Attributes(list)).
class Attributes {
   public:
    class Iterator {
       public:
        explicit Iterator(ListElement* at) : at_(at) {}
        NvPair* operator*() const { return static_cast<NvPair*>(at_->data); }
        Iterator& operator++() {
            at_ = at_->next;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

       private:
        ListElement* at_;
    };
    explicit Attributes(List* list) : list_(list) {}
    Iterator begin() const {
        return Iterator(list_ != nullptr ? listGetHeadElement(list_) : nullptr);
    }
    Iterator end() const { return Iterator(nullptr); }

   private:
    List* list_;
};

// The named groups of one Config list sorted by name, for lookups that give
// what configGetVhostGroup and its siblings give: the first group in list
// order whose name is equal (case respected), null for none. Groups without a
// name are left out, as they never match. Empty (every lookup answers null)
// when the array cannot be allocated.
template <typename Group>
class GroupIndex {
   public:
    using Walk = Group* (*)(Config*, ListElement**);
    using NameOf = const char* (*)(Group*);

    GroupIndex(Config* config, Walk first, Walk next, NameOf nameOf) {
        ListElement* cursor = nullptr;
        size_t total = 0;
        for (Group* g = first(config, &cursor); g != nullptr; g = next(config, &cursor)) ++total;
        if (total == 0) return;
        entries_ = static_cast<Entry*>(malloc(total * sizeof(Entry)));
        if (entries_ == nullptr) return;
        for (Group* g = first(config, &cursor); g != nullptr && count_ < total;
             g = next(config, &cursor)) {
            if (const char* name = nameOf(g); name != nullptr) {
                entries_[count_] = Entry{name, g, count_};
                ++count_;
            }
        }
        // by name, then by place in the list, so that the first of equal names leads
        std::sort(entries_, entries_ + count_, [](const Entry& a, const Entry& b) {
            int order = strcmp(a.name, b.name);
            return order != 0 ? order < 0 : a.position < b.position;
        });
    }
    ~GroupIndex() { free(entries_); }
    GroupIndex(const GroupIndex&) = delete;
    GroupIndex& operator=(const GroupIndex&) = delete;

    Group* find(const char* name) const {
        const Entry* begin = entries_;
        const Entry* end = entries_ + count_;
        const Entry* it = std::lower_bound(
            begin, end, name, [](const Entry& e, const char* n) { return strcmp(e.name, n) < 0; });
        return it != end && strcmp(it->name, name) == 0 ? it->group : nullptr;
    }

   private:
    struct Entry {
        const char* name;  // borrowed from the group
        Group* group;
        size_t position;  // in list order
    };
    Entry* entries_ = nullptr;
    size_t count_ = 0;
};

// Name resolution at the end of the Config element: routes to their groups,
// exact-match URIs, primary and backup server names to servers. 1, or 0 with
// the reader's status set.
int resolveConfigRoutes(ConfigParser* parser);
int addExactMatchUris(ConfigParser* parser);
int resolveServerLists(ConfigParser* parser);

// Writes the file into the log at DEBUG, one line a line, passwords masked.
void echoConfigFile(const char* fileName);

}  // namespace configparser
