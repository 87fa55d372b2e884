#ifndef TAVRO_STATE_TEXTS_H
#define TAVRO_STATE_TEXTS_H

// Texts for the client's state codes: network status, reasons for scheduler
// requests and for suspension, run modes, battery states, the states of a
// result, of a running task and of a batch. Each function maps a code to a
// constant text and gives a fixed fallback text for any code it does not
// know. The texts are string literals: no ownership, safe from any thread.

const char* network_status_string(int code);          // fallback "unknown"
const char* rpc_reason_string(int code);              // fallback "Unknown reason"
const char* suspend_reason_string(int code);          // one reason bit; fallback "unknown reason"
const char* run_mode_string(int code);                // fallback "unknown"
const char* battery_state_string(int code);           // fallback "unknown"
const char* result_client_state_string(int code);     // fallback "unknown"
const char* result_scheduler_state_string(int code);  // fallback "unknown"
const char* active_task_state_string(int code);       // fallback "Unknown"
const char* batch_state_string(int code);             // fallback "unknown"

#endif
