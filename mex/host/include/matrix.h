/* Array interface of our minimal extension host.
 *
 * The extension functions are written against the host's published array
 * API. This header declares the part of that API the functions of this
 * project use, so that they build and run without the host: in tests, under
 * the sanitizers, in the fuzz targets and from the command line. The same
 * sources build unchanged against the real hosts' own headers.
 *
 * Sizes: the plain names take pointer-sized sizes (mwSize). The `_730` names
 * are the same operations under the names of the large-array API, and the
 * `_700` names take 32-bit `int` sizes as in the older API; a negative size
 * given to a `_700` creator makes it return NULL.
 *
 * Storage: arrays are column-major; a complex array keeps its real and
 * imaginary parts in two separate buffers; sparse arrays are double or
 * logical in compressed-column form (ir, jc, nzmax). Created arrays are
 * zero-filled.
 */
#ifndef SHN_MEX_HOST_MATRIX_H
#define SHN_MEX_HOST_MATRIX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef size_t mwSize;
typedef size_t mwIndex;
typedef ptrdiff_t mwSignedIndex;

#ifdef __cplusplus
typedef char16_t mxChar;
typedef bool mxLogical;
#else
typedef unsigned short mxChar;
typedef unsigned char mxLogical;
#endif

/* Class numbers as the host reports them (int32 is 12, uint64 is 15). */
typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

typedef struct shn_mx_array mxArray;

/* ---- creation (plain and large-array names: pointer-sized sizes) ---- */
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);
mxArray* mxCreateDoubleScalar(double value);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls, mxComplexity flag);
mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID cls, mxComplexity flag);
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n);
mxArray* mxCreateLogicalScalar(mxLogical value);
mxArray* mxCreateCharArray(mwSize ndim, const mwSize* dims);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
mxArray* mxCreateCellArray(mwSize ndim, const mwSize* dims);
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** names);
mxArray* mxCreateStructArray(mwSize ndim, const mwSize* dims, int nfields, const char** names);
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity flag);
mxArray* mxCreateSparseLogicalMatrix(mwSize m, mwSize n, mwSize nzmax);
mxArray* mxDuplicateArray(const mxArray* a);
void mxDestroyArray(mxArray* a);

mxArray* mxCreateDoubleMatrix_730(mwSize m, mwSize n, mxComplexity flag);
mxArray* mxCreateNumericMatrix_730(mwSize m, mwSize n, mxClassID cls, mxComplexity flag);
mxArray* mxCreateNumericArray_730(mwSize ndim, const mwSize* dims, mxClassID cls,
                                  mxComplexity flag);
mxArray* mxCreateLogicalMatrix_730(mwSize m, mwSize n);
mxArray* mxCreateCharArray_730(mwSize ndim, const mwSize* dims);
mxArray* mxCreateCellMatrix_730(mwSize m, mwSize n);
mxArray* mxCreateCellArray_730(mwSize ndim, const mwSize* dims);
mxArray* mxCreateStructMatrix_730(mwSize m, mwSize n, int nfields, const char** names);
mxArray* mxCreateStructArray_730(mwSize ndim, const mwSize* dims, int nfields, const char** names);
mxArray* mxCreateSparse_730(mwSize m, mwSize n, mwSize nzmax, mxComplexity flag);

/* ---- creation (32-bit sizes) ---- */
mxArray* mxCreateDoubleMatrix_700(int m, int n, mxComplexity flag);
mxArray* mxCreateNumericMatrix_700(int m, int n, mxClassID cls, mxComplexity flag);
mxArray* mxCreateNumericArray_700(int ndim, const int* dims, mxClassID cls, mxComplexity flag);
mxArray* mxCreateLogicalMatrix_700(int m, int n);
mxArray* mxCreateCharArray_700(int ndim, const int* dims);
mxArray* mxCreateCellMatrix_700(int m, int n);
mxArray* mxCreateCellArray_700(int ndim, const int* dims);
mxArray* mxCreateStructMatrix_700(int m, int n, int nfields, const char** names);
mxArray* mxCreateStructArray_700(int ndim, const int* dims, int nfields, const char** names);
mxArray* mxCreateSparse_700(int m, int n, int nzmax, mxComplexity flag);

/* ---- inspection ---- */
mxClassID mxGetClassID(const mxArray* a);
const char* mxGetClassName(const mxArray* a);
size_t mxGetM(const mxArray* a);
size_t mxGetN(const mxArray* a); /* product of all dimensions after the first */
void mxSetM(mxArray* a, mwSize m);
void mxSetN(mxArray* a, mwSize n);
mwSize mxGetNumberOfDimensions(const mxArray* a);
mwSize mxGetNumberOfDimensions_730(const mxArray* a);
int mxGetNumberOfDimensions_700(const mxArray* a);
const mwSize* mxGetDimensions(const mxArray* a);
const mwSize* mxGetDimensions_730(const mxArray* a);
const int* mxGetDimensions_700(const mxArray* a);
int mxSetDimensions(mxArray* a, const mwSize* dims, mwSize ndim);
size_t mxGetNumberOfElements(const mxArray* a);
size_t mxGetElementSize(const mxArray* a);
mwSize mxGetNzmax(const mxArray* a);
double mxGetScalar(const mxArray* a); /* first real value as a double; 0 when none */

int mxIsDouble(const mxArray* a);
int mxIsSingle(const mxArray* a);
int mxIsInt8(const mxArray* a);
int mxIsUint8(const mxArray* a);
int mxIsInt16(const mxArray* a);
int mxIsUint16(const mxArray* a);
int mxIsInt32(const mxArray* a);
int mxIsUint32(const mxArray* a);
int mxIsInt64(const mxArray* a);
int mxIsUint64(const mxArray* a);
int mxIsNumeric(const mxArray* a);
int mxIsLogical(const mxArray* a);
int mxIsChar(const mxArray* a);
int mxIsCell(const mxArray* a);
int mxIsStruct(const mxArray* a);
int mxIsComplex(const mxArray* a);
int mxIsSparse(const mxArray* a);
int mxIsEmpty(const mxArray* a);
int mxIsClass(const mxArray* a, const char* name);

double mxGetInf(void);
double mxGetNaN(void);
double mxGetEps(void);
int mxIsInf(double x);
int mxIsNaN(double x);
int mxIsFinite(double x);

/* ---- data ---- */
double* mxGetPr(const mxArray* a);
double* mxGetPi(const mxArray* a);
void* mxGetData(const mxArray* a);
void* mxGetImagData(const mxArray* a);
mxLogical* mxGetLogicals(const mxArray* a);
mxChar* mxGetChars(const mxArray* a);
mwIndex* mxGetIr(const mxArray* a);
mwIndex* mxGetJc(const mxArray* a);
mwIndex* mxGetIr_730(const mxArray* a);
mwIndex* mxGetJc_730(const mxArray* a);
int mxGetString(const mxArray* a, char* buf, mwSize buflen);
int mxGetString_730(const mxArray* a, char* buf, mwSize buflen);
int mxGetString_700(const mxArray* a, char* buf, int buflen);
char* mxArrayToString(const mxArray* a); /* mxCalloc'd; NULL for a non-char array */

/* ---- cells and structures ---- */
mxArray* mxGetCell(const mxArray* c, mwIndex i);
mxArray* mxGetCell_730(const mxArray* c, mwIndex i);
mxArray* mxGetCell_700(const mxArray* c, int i);
void mxSetCell(mxArray* c, mwIndex i, mxArray* value);
void mxSetCell_730(mxArray* c, mwIndex i, mxArray* value);
void mxSetCell_700(mxArray* c, int i, mxArray* value);
int mxGetNumberOfFields(const mxArray* s);
const char* mxGetFieldNameByNumber(const mxArray* s, int k);
int mxGetFieldNumber(const mxArray* s, const char* name);
int mxAddField(mxArray* s, const char* name);
mxArray* mxGetField(const mxArray* s, mwIndex i, const char* name);
mxArray* mxGetField_730(const mxArray* s, mwIndex i, const char* name);
mxArray* mxGetField_700(const mxArray* s, int i, const char* name);
void mxSetField(mxArray* s, mwIndex i, const char* name, mxArray* value);
void mxSetField_730(mxArray* s, mwIndex i, const char* name, mxArray* value);
void mxSetField_700(mxArray* s, int i, const char* name, mxArray* value);
mxArray* mxGetFieldByNumber(const mxArray* s, mwIndex i, int k);
mxArray* mxGetFieldByNumber_730(const mxArray* s, mwIndex i, int k);
mxArray* mxGetFieldByNumber_700(const mxArray* s, int i, int k);
void mxSetFieldByNumber(mxArray* s, mwIndex i, int k, mxArray* value);
void mxSetFieldByNumber_730(mxArray* s, mwIndex i, int k, mxArray* value);
void mxSetFieldByNumber_700(mxArray* s, int i, int k, mxArray* value);

/* ---- scratch memory: reclaimed at the end of a call unless freed ---- */
void* mxCalloc(size_t count, size_t size);
void* mxMalloc(size_t size);
void* mxRealloc(void* p, size_t size);
void mxFree(void* p);

#ifdef __cplusplus
}
#endif

#endif
