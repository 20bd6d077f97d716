#pragma once

#include <cstdint>
#include <string>

// velkor-cli isotp send|recv|request: messages on an ISO-TP channel that the
// bridge's kernel runs. argv holds what follows "isotp" on the command line.
int runIsoTpCommand(const std::string& host, uint16_t port, double timeoutSeconds, int argc,
                    char** argv);
