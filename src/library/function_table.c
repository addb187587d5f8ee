/* The function table a host fetches with GetMemFuncs: the addresses of the
 * most used exports, in the slot order of the interface. Written in C so the
 * table is a constant initialised at build time, before any code runs. */
#include "hmem.h"

static MemFuncs memFuncs = {
    (MemFunc)FillMem,          /*  0 kMemFuncFillMem */
    (MemFunc)InsertHandItem,   /*  1 kMemFuncInsertHandItem */
    (MemFunc)HmBlockMove,      /*  2 kMemFuncBlockMove */
    (MemFunc)HmDisposeHandle,  /*  3 kMemFuncDisposeHandle */
    (MemFunc)HmDisposePtr,     /*  4 kMemFuncDisposePtr */
    (MemFunc)HmGetHandleSize,  /*  5 kMemFuncGetHandleSize */
    (MemFunc)HmGetPtrSize,     /*  6 kMemFuncGetPtrSize */
    (MemFunc)HmHandToHand,     /*  7 kMemFuncHandToHand */
    (MemFunc)HmHLock,          /*  8 kMemFuncHLock */
    (MemFunc)HmHPurge,         /*  9 kMemFuncHPurge */
    (MemFunc)HmHUnlock,        /* 10 kMemFuncHUnlock */
    (MemFunc)HmNewHandle,      /* 11 kMemFuncNewHandle */
    (MemFunc)HmNewHandleClear, /* 12 kMemFuncNewHandleClear */
    (MemFunc)HmNewPtr,         /* 13 kMemFuncNewPtr */
    (MemFunc)HmNewPtrClear,    /* 14 kMemFuncNewPtrClear */
    (MemFunc)HmPtrAndHand,     /* 15 kMemFuncPtrAndHand */
    (MemFunc)HmSetHandleSize,  /* 16 kMemFuncSetHandleSize */
    (MemFunc)HmSetPtrSize,     /* 17 kMemFuncSetPtrSize */
    (MemFunc)SetResHandle,     /* 18 kMemFuncSetResHandle */
};

MemFuncs* GetMemFuncs(void) {
  return &memFuncs;
}
