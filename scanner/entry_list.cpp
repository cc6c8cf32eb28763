/*
 * Links caller-allocated nodes into an EntryList and keeps a BucketIndex of first-per-bucket nodes
 * beside it. The plain primitives maintain only first, last and count. The indexed wrappers call
 * one of them first and then patch the key's bucket slot and slot 0, so the links are already in
 * place when the slots are read.
 */
#include "scanner/entry_list.h"

void PushFront(Entry entry, EntryNode* node, EntryList& list) {
  node->entry = entry;
  node->next = list.first;
  node->prev = nullptr;
  // An empty list has a null last, so the new node becomes both ends; otherwise the old head gets
  // a back link to it.
  if (list.last == nullptr) {
    list.last = node;
  } else {
    list.first->prev = node;
  }
  list.first = node;
  ++list.count;
}

void PushBack(Entry entry, EntryNode* node, EntryList& list) {
  node->entry = entry;
  node->next = nullptr;
  node->prev = list.last;
  if (list.last != nullptr) {
    list.last->next = node;
  } else {
    list.first = node;
  }
  list.last = node;
  ++list.count;
}

void InsertBefore(EntryNode* pos, Entry entry, EntryNode* node, EntryList& list) {
  // The head has no prev to link from, so PushFront handles that case.
  if (pos == list.first) {
    PushFront(entry, node, list);
    return;
  }
  node->entry = entry;
  node->prev = pos->prev;
  node->prev->next = node;
  pos->prev = node;
  node->next = pos;
  ++list.count;
}

void Unlink(EntryNode* node, EntryList& list) {
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    list.last = node->prev;
  }
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    list.first = node->next;
  }
  --list.count;
}

void ClearList(EntryList& list) { list = EntryList{nullptr, nullptr, 0}; }

void ClearIndex(BucketIndex& index) { index.slots.fill(nullptr); }

EntryNode* FindStartNode(const BucketIndex& index, std::uint32_t key) {
  std::uint32_t b = BucketOf(key);
  // Walks down from the key's bucket, and slot 0 ends the walk. Example: for key 0x00050000, with
  // bucket 5 empty and bucket 3 filled, the lookup starts at bucket 3's first node.
  while (index.slots[b] == nullptr && b != 0) {
    --b;
  }
  return index.slots[b];
}

void InsertFirst(EntryList& list, BucketIndex& index, Entry entry, EntryNode* node, std::uint32_t key) {
  PushFront(entry, node, list);
  index.slots[BucketOf(key)] = node;
  index.slots[0] = node;
}

void InsertBeforeIndexed(EntryList& list, BucketIndex& index, EntryNode* pos, Entry entry, EntryNode* node,
                         std::uint32_t key) {
  InsertBefore(pos, entry, node, list);
  EntryNode*& slot = index.slots[BucketOf(key)];
  // A slot that held pos means the new node now comes before that bucket's former first node, so
  // the slot passes to the new node.
  if (slot == nullptr || slot == pos) {
    slot = node;
  }
  if (list.first == node) {
    index.slots[0] = node;
  }
}

void AppendIndexed(EntryList& list, BucketIndex& index, Entry entry, EntryNode* node, std::uint32_t key) {
  PushBack(entry, node, list);
  EntryNode*& slot = index.slots[BucketOf(key)];
  if (slot == nullptr) {
    slot = node;
  }
}

void UnlinkIndexed(EntryList& list, BucketIndex& index, EntryNode* node, std::uint32_t key,
                   std::uint32_t (*keyOf)(Entry)) {
  Unlink(node, list);
  EntryNode*& slot = index.slots[BucketOf(key)];
  if (slot == node) {
    EntryNode* next = node->next;
    // The next node may open another bucket, in which case this bucket has no node left and its
    // slot empties.
    slot = next != nullptr && BucketOf(keyOf(next->entry)) == BucketOf(key) ? next : nullptr;
  }
  index.slots[0] = list.first;
}

std::uint64_t PruneRemoved(EntryList& list) {
  std::uint64_t removed = 0;
  // Reading node->next after Unlink works because Unlink leaves the node's own links intact.
  for (EntryNode* node = list.first; node != nullptr; node = node->next) {
    if (Get(node->entry, Field::NameLength) == 0) {
      Unlink(node, list);
      ++removed;
    }
  }
  return removed;
}
