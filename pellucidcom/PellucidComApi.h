// PELLUCIDCOM_API marks what the shared library pellucidcom exports: the sender the
// exposure heads call, the receiving classes a strip viewer uses, and the record and
// queue types both sides share. Everything else in the library, including its private
// copy of the platform layer, stays hidden.
#pragma once

#define PELLUCIDCOM_API __attribute__((visibility("default")))
