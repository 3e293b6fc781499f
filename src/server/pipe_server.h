// The receiving side: a listener thread per StartIpcServer call, and one instance-handler
// thread per accepted connection.
#ifndef SEALPIPE_SERVER_PIPE_SERVER_H_
#define SEALPIPE_SERVER_PIPE_SERVER_H_

#include <cstdint>
#include <vector>

namespace sealpipe {

// Checks one assembled request and hands it to the host callback, if one is set: type, value
// and text, or type, -1 and "" when the check fails (value 120 keeps its text). A request too
// short for its fixed fields, or whose lengths reach past what arrived, is a failed check.
void DeliverRequest(std::vector<uint8_t> request) noexcept;

// Thread bodies; the argument of the instance handler is a heap cell holding the connected
// instance, which the handler takes over.
void ListenerLoop(void* unused) noexcept;
void InstanceHandler(void* instance_cell) noexcept;

}  // namespace sealpipe

#endif  // SEALPIPE_SERVER_PIPE_SERVER_H_
