#pragma once
// A port on the loopback for a peer a test starts, free on TCP and UDP.
//
// Ports that the kernel hands out for "any port" (the ephemeral range) are
// also the source ports of every outgoing connection on the machine: one
// picked there and released until the peer binds it can be taken meanwhile
// by a connection of another test. Ports here come from below that range,
// at random per process, never twice in one process.
namespace testsupport {

// The first of `span` consecutive free ports (a peer that binds a block,
// as sipp binds its media ports above the one given); 0 when none was found.
int pickFreePort(int span = 1);

}  // namespace testsupport
