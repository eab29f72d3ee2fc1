#pragma once
// One fuzz input as one turn of the engine's loop: belle-sip frees the
// objects nobody kept a reference to (those of a parse it gave up on) when
// the object pool of the turn ends, and the engine's loop makes one per
// turn. Without it such objects read as leaks of the code under test.
#include <belle-sip/belle-sip.h>

class StackTurn {
 public:
  StackTurn() : pool_(belle_sip_object_pool_push()) {}
  ~StackTurn() { belle_sip_object_unref(pool_); }
  StackTurn(const StackTurn&) = delete;
  StackTurn& operator=(const StackTurn&) = delete;

 private:
  belle_sip_object_pool_t* pool_;
};
