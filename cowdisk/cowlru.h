// The use order of a cache's slots, shared by the table and root directory caches: a
// doubly linked list threaded through per-slot arrays, most recently used at the head.
// Cache is any struct with prev and next (arrays of Index, one per slot) and head and
// tail (Index); none marks a missing neighbour.
#pragma once

template <typename Cache, typename Index>
void COWLru_Unlink(Cache *c, Index s, Index none) {
  if (c->prev[s] != none) {
    c->next[c->prev[s]] = c->next[s];
  } else {
    c->head = c->next[s];
  }
  if (c->next[s] != none) {
    c->prev[c->next[s]] = c->prev[s];
  } else {
    c->tail = c->prev[s];
  }
}

template <typename Cache, typename Index>
void COWLru_PushFront(Cache *c, Index s, Index none) {
  c->prev[s] = none;
  c->next[s] = c->head;
  if (c->head != none) {
    c->prev[c->head] = s;
  }
  c->head = s;
  if (c->tail == none) {
    c->tail = s;
  }
}

template <typename Cache, typename Index>
void COWLru_PushBack(Cache *c, Index s, Index none) {
  c->next[s] = none;
  c->prev[s] = c->tail;
  if (c->tail != none) {
    c->next[c->tail] = s;
  }
  c->tail = s;
  if (c->head == none) {
    c->head = s;
  }
}
