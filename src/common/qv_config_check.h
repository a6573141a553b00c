// Warnings about plugin-cfg.xml that the reader itself lets pass: unknown
// elements and attributes (with the nearest known name), values that do not
// parse or are out of range, duplicate server names and clone IDs, servers
// without a usable transport, clusters no route uses, a file without routes.
// The reader feeds every element to one ConfigCheck per reading; the reading
// itself goes on exactly as before. Each finding is logged once per reading
// at WARNING ("qv_config_check: FILE:LINE: ..."), and handed at once to the
// sink that a tool may set. Errors of the reader are given the line of the
// element at fault the same way.
#pragma once

#include <cstdint>

struct List;
struct Route;

struct ConfigCheck;

enum ConfigCheckKind : int {
    CONFIG_CHECK_WARNING = 0,
    CONFIG_CHECK_ERROR   = 1,
};

// Receives every finding as it is made: file, line (from 1), kind and text
// (without the file and line). For tools; null (the default) for none. Set
// only while no file is being read.
using ConfigCheckSink = void (*)(const char* file, int line, ConfigCheckKind kind,
                                 const char* text);
void configCheckSetSink(ConfigCheckSink sink);

// A check for one reading of `fileName` (copied); null when memory runs out,
// and every operation below accepts null and then does nothing.
[[nodiscard]] ConfigCheck* configCheckCreate(const char* fileName);
// Frees the check with the findings it still holds. Accepts null.
void configCheckDestroy(ConfigCheck* check);

// An element starts at `line` with its attributes (the XML reader's list, in
// any order; borrowed). Every element is given, known or not.
void configCheckStartElement(ConfigCheck* check, const char* name, List* attributes, int line);
// The element ends.
void configCheckEndElement(ConfigCheck* check, const char* name);

// Remembers the line of a Route object, so that a later error about it
// (a group name that resolves to nothing) names the Route's own line.
void configCheckNoteRoute(ConfigCheck* check, const Route* route, int line);
// The Route names a group that the file does not have: logged at ERROR with
// the Route's line. `attribute` is the attribute that names it.
void configCheckMissingGroup(ConfigCheck* check, const Route* route, const char* attribute,
                             const char* name);
// An element that the reader refused at `line` (its reason is already
// logged): handed to the sink only. Ignored after configCheckMissingGroup,
// which already said why the reading stops.
void configCheckElementFailed(ConfigCheck* check, const char* name, int line);

// The end of the reading: with `complete` non-zero (the whole file was read)
// the findings about the file as a whole are made too; then every finding is
// written to the plug-in log at WARNING, once. Later calls do nothing.
void configCheckFinish(ConfigCheck* check, int complete);

// The number of warnings so far.
int32_t configCheckWarningCount(const ConfigCheck* check);
