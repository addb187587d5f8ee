/* The function table a host fetches with GetMemFuncs: the addresses of the
 * most used exports, in the slot order of the interface, each written
 * against its slot's name. Written in C so the table is a constant
 * initialised at build time, before any code runs. */
#include "hmem.h"

static MemFuncs g_memFuncs = {
    [kMemFuncFillMem] = (MemFunc)FillMem,
    [kMemFuncInsertHandItem] = (MemFunc)InsertHandItem,
    [kMemFuncBlockMove] = (MemFunc)HmBlockMove,
    [kMemFuncDisposeHandle] = (MemFunc)HmDisposeHandle,
    [kMemFuncDisposePtr] = (MemFunc)HmDisposePtr,
    [kMemFuncGetHandleSize] = (MemFunc)HmGetHandleSize,
    [kMemFuncGetPtrSize] = (MemFunc)HmGetPtrSize,
    [kMemFuncHandToHand] = (MemFunc)HmHandToHand,
    [kMemFuncHLock] = (MemFunc)HmHLock,
    [kMemFuncHPurge] = (MemFunc)HmHPurge,
    [kMemFuncHUnlock] = (MemFunc)HmHUnlock,
    [kMemFuncNewHandle] = (MemFunc)HmNewHandle,
    [kMemFuncNewHandleClear] = (MemFunc)HmNewHandleClear,
    [kMemFuncNewPtr] = (MemFunc)HmNewPtr,
    [kMemFuncNewPtrClear] = (MemFunc)HmNewPtrClear,
    [kMemFuncPtrAndHand] = (MemFunc)HmPtrAndHand,
    [kMemFuncSetHandleSize] = (MemFunc)HmSetHandleSize,
    [kMemFuncSetPtrSize] = (MemFunc)HmSetPtrSize,
    [kMemFuncSetResHandle] = (MemFunc)SetResHandle,
};

MemFuncs* GetMemFuncs(void) {
  return &g_memFuncs;
}
