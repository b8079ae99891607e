/* Extension interface of our minimal host: the entry points every extension
 * function defines and the host calls it provides. See matrix.h. */
#ifndef SHN_MEX_HOST_MEX_H
#define SHN_MEX_HOST_MEX_H

#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defined by each extension function. plhs has room for max(nlhs, 1) arrays;
 * the inputs are the caller's arrays. The functions are built with hidden
 * visibility; these two entry points stay visible. */
#define SHN_MEX_ENTRY __attribute__((visibility("default")))
SHN_MEX_ENTRY void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
SHN_MEX_ENTRY const char* mexVersion(void);

/* Ends the current call with the message; never returns. The host then frees
 * every array created during the call and the scratch memory not freed. */
#ifdef __cplusplus
[[noreturn]]
#endif
void mexErrMsgTxt(const char* text);
#ifdef __cplusplus
[[noreturn]]
#endif
void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
void mexWarnMsgTxt(const char* text);
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);
int mexPrintf(const char* format, ...);
const char* mexFunctionName(void);

#ifdef __cplusplus
}
#endif

#endif
