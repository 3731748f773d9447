// A library that loads but lacks the camera assistant's export.
extern "C" __attribute__((visibility("default"))) int OrvixNotAnAssistant() { return 1; }
