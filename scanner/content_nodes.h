#pragma once

// Finding places in ContentList at any scale. A group of many files of equal content (thousands
// of copies, or of empty files) is a long run of one key; appending after the run and finding an
// entry's node in it cost the same for a run of 100,000 as for a run of one.
//   - An entry made in this run carries its ContentList node right before its record.
//   - A loaded entry's node is found along its key's run when the run is short, else through a
//     table from each loaded entry to its node, built the first time it is needed.
//   - The last node of each long run is remembered once a walk along it has found it.
// A ContentList node's entry is cleared when the node is unlinked: a node holds an entry exactly
// while it links it.

#include <cstdint>

#include "scanner/entry_list.h"
#include "store/entry.h"

// The block of a new entry, its PathList node and ContentList node: zero-filled nodes, then the
// record of RecordSize(nameLength) bytes.
std::size_t NewEntryBlockSize(std::uint16_t nameLength);
EntryNode* PathNodeOfBlock(std::byte* block);
Entry EntryOfBlock(std::byte* block);

// The node that links `entry` into ContentList (its key is the entry's CRC32 as linked), or null.
// `pathNode` is its PathList node.
EntryNode* ContentNodeOf(Entry entry, const EntryNode* pathNode);
// The node `entry` is to be linked with when it is not linked: its own, or a new one (null when
// no memory can be had).
EntryNode* SpareContentNodeOf(Entry entry, const EntryNode* pathNode);

// The last node of `key`'s run when it is known, else null.
EntryNode* RunTail(std::uint32_t key);
// A walk along `key`'s run met `count` nodes of it and ended at `last`.
void WalkedRun(std::uint32_t key, EntryNode* last, std::size_t count);
// `node` was linked right after the run of its key, or taken out of ContentList.
void LinkedAtRunEnd(std::uint32_t key, EntryNode* node);
void UnlinkedFromRun(std::uint32_t key, EntryNode* node);

// Forgets every run and table: for a run state created afresh.
void ClearContentNodes();
