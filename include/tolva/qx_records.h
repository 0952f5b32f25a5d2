/* Poll events and the sample records they carry.
 *
 * These layouts cross the C interface unchanged and are also the payload layouts
 * of the binary message protocol: field order, widths, signedness, offsets and
 * padding are part of the contract, and every one of them is checked at compile
 * time below. The header is C-compatible on purpose. */
#ifndef TOLVA_QX_RECORDS_H
#define TOLVA_QX_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "tolva/qx_types.h"

#ifdef __cplusplus
#define TOLVA_QX_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define TOLVA_QX_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* Value type of an event's payload. Timestamped and untimed forms of one kind
 * differ by 32 (1/32, 2/33, 4/36, 16/48); byte arrays are 7 and 38. */
enum QXValueType_enum {
  QXVT_NONE = 0,
  QXVT_DOUBLE_DATA = 1,
  QXVT_INTEGER_DATA = 2,
  QXVT_DEMOD_SAMPLE = 3,
  QXVT_SCOPE_WAVE_BASIC = 4,
  QXVT_AUXIN_SAMPLE = 5,
  QXVT_DIO_SAMPLE = 6,
  QXVT_BYTE_ARRAY = 7,
  QXVT_PWA_WAVE = 8,
  QXVT_TREE_CHANGE = 16,
  QXVT_DOUBLE_DATA_TS = 32,
  QXVT_INTEGER_DATA_TS = 33,
  QXVT_COMPLEX_DATA = 34,
  QXVT_SCOPE_WAVE = 35,
  QXVT_SCOPE_WAVE_EX = 36,
  QXVT_BYTE_ARRAY_TS = 38,
  QXVT_CNT_SAMPLE = 46,
  QXVT_TRIG_SAMPLE = 47,
  QXVT_TREE_CHANGE_DATA = 48,
  QXVT_ASYNC_REPLY = 50,
  QXVT_SWEEPER_WAVE = 64,
  QXVT_SPECTRUM_WAVE = 65,
  QXVT_ADVISOR_WAVE = 66,
  QXVT_VECTOR_DATA = 67,
  QXVT_IMPEDANCE_SAMPLE = 68,
  QXVT_RHV_WAVEFORM_VECTOR_DATA = 69,
  QXVT_RHV_RESULT_LOGGER_VECTOR_DATA = 70,
  QXVT_RHV_SCOPE_VECTOR_DATA = 71,
  QXVT_RHV_DEMODULATOR_VECTOR_DATA = 72,
  QXVT_ERROR = 73
};
typedef enum QXValueType_enum QXValueType_enum;

/* Size of the data area that follows an event's header. */
#define QX_EVENT_DATA_SIZE 0x400000u
/* Longest node path an event or error record holds, without its NUL. */
#define QX_MAX_PATH_LENGTH 255u

typedef struct QXDoubleDataTS {
  uint64_t timestamp;
  double value;
} QXDoubleDataTS;

typedef struct QXIntegerDataTS {
  uint64_t timestamp;
  int64_t value;
} QXIntegerDataTS;

typedef struct QXComplexData {
  uint64_t timestamp;
  double real;
  double imag;
} QXComplexData;

/* A byte string of `length` bytes followed by a NUL. The bytes run on past the
 * declared array; readers take exactly `length` bytes. */
typedef struct QXByteArray {
  uint32_t length;
  unsigned char bytes[4];
} QXByteArray;

typedef struct QXByteArrayTS {
  uint64_t timestamp;
  uint32_t length;
  unsigned char bytes[4];
} QXByteArrayTS;

typedef struct QXDemodSample {
  uint64_t timestamp;
  double x;
  double y;
  double frequency;
  double phase;
  uint32_t dio;
  uint32_t trigger;
  double auxin0;
  double auxin1;
} QXDemodSample;

typedef struct QXAuxInSample {
  uint64_t timestamp;
  double ch0;
  double ch1;
} QXAuxInSample;

typedef struct QXDIOSample {
  uint64_t timestamp;
  uint32_t bits;
  uint32_t reserved;
} QXDIOSample;

typedef struct QXCntSample {
  uint64_t timestamp;
  int32_t counter;
  uint32_t trigger;
} QXCntSample;

typedef struct QXTrigSample {
  uint64_t timestamp;
  uint64_t sampletick;
  uint32_t trigger;
  uint32_t missedtriggers;
  uint32_t awgtrigger;
  uint32_t dio;
  uint32_t sequenceindex;
  uint32_t reserved;
} QXTrigSample;

typedef struct QXImpedanceSample {
  uint64_t timestamp;
  double realz;
  double imagz;
  double frequency;
  double phase;
  uint32_t flags;
  uint32_t trigger;
  double param0;
  double param1;
  double drive;
  double bias;
} QXImpedanceSample;

typedef struct TreeChange {
  uint32_t action;
  char name[32];
} TreeChange;

typedef struct QXTreeChangeData {
  uint64_t timestamp;
  uint32_t action;
  char name[32];
  uint32_t reserved;
} QXTreeChangeData;

typedef struct QXAsyncReply {
  uint64_t timestamp;
  uint64_t sampletimestamp;
  uint16_t command;
  uint16_t resultcode;
  uint32_t tag;
} QXAsyncReply;

/* A streamed error. The message text runs on past the record into the data
 * area, which is why an error event carries exactly one record. */
typedef struct QXError {
  uint64_t timestamp;
  char path[256];
  char category[16];
  uint32_t code;
  uint32_t kind;
  QXByteArray message;
} QXError;

/* The C form of a chunk header, handed out with module events. */
typedef struct QXChunkHeader {
  uint64_t systemTime;
  uint64_t createdTimestamp;
  uint64_t changedTimestamp;
  uint32_t flags;
  uint32_t moduleFlags;
  uint32_t status;
  uint64_t chunkSizeBytes;
  uint64_t triggerNumber;
  char name[32];
  uint32_t groupIndex;
  uint32_t color;
  uint32_t activeRow;
  uint32_t gridRows;
  uint32_t gridCols;
  uint32_t gridMode;
  uint32_t gridOperation;
  uint32_t gridDirection;
  uint32_t gridRepetitions;
  double gridColDelta;
  double gridColOffset;
  double gridRowDelta;
  double gridRowOffset;
  double bandwidth;
  double center;
  double nenbw;
} QXChunkHeader;

/* Samples behind a scope record header: int16, int32 or float by the record's
 * sample format. They run on past the declared array. */
typedef union QXScopeSamples {
  int16_t int16[4];
  int32_t int32[2];
  float float32[2];
} QXScopeSamples;

/* An untimed scope shot of one channel (value type 4). */
typedef struct ScopeWave {
  double dt;
  uint32_t scopechannel;
  uint32_t triggerchannel;
  uint32_t bwlimit;
  uint32_t samplecount;
  int16_t wave[4];
} ScopeWave;

/* A timestamped scope shot or block of up to four channels (value type 35). */
typedef struct QXScopeWave {
  uint64_t timestamp;
  uint64_t triggertimestamp;
  double dt;
  uint8_t channelenable[4];
  uint8_t channelinput[4];
  uint8_t triggerenable;
  uint8_t triggerinput;
  uint8_t reserved[2];
  uint8_t channelbwlimit[4];
  uint8_t channelmath[4];
  float channelscaling[4];
  uint32_t sequencenumber;
  uint32_t segmentnumber;
  uint32_t blocknumber;
  uint64_t totalsamples;
  uint8_t datatransfermode;
  uint8_t blockmarker;
  uint8_t flags;
  uint8_t sampleformat;
  uint32_t samplecount;
  QXScopeSamples wave;
} QXScopeWave;

/* As QXScopeWave with channel offsets and the segment count (value type 36). */
typedef struct QXScopeWaveEx {
  uint64_t timestamp;
  uint64_t triggertimestamp;
  double dt;
  uint8_t channelenable[4];
  uint8_t channelinput[4];
  uint8_t triggerenable;
  uint8_t triggerinput;
  uint8_t reserved[2];
  uint8_t channelbwlimit[4];
  uint8_t channelmath[4];
  float channelscaling[4];
  uint32_t sequencenumber;
  uint32_t segmentnumber;
  uint32_t blocknumber;
  uint64_t totalsamples;
  uint8_t datatransfermode;
  uint8_t blockmarker;
  uint8_t flags;
  uint8_t sampleformat;
  uint32_t samplecount;
  double channeloffset[4];
  uint32_t totalsegments;
  uint8_t reserved2[252];
  QXScopeSamples wave;
} QXScopeWaveEx;

/* One bin of a PWA histogram over the phase of a reference oscillator. */
typedef struct QXPWASample {
  double binPhase;
  double x;
  double y;
  uint32_t countBin;
  uint32_t reserved;
} QXPWASample;

/* A PWA wave: a 48-byte header and `binCount` bins behind it. */
typedef struct QXPWAWave {
  uint64_t timestamp;
  uint64_t sampleCount;
  uint32_t inputSelect;
  uint32_t oscSelect;
  uint32_t harmonic;
  uint32_t binCount;
  double frequency;
  uint8_t type;
  uint8_t mode;
  uint8_t overflow;
  uint8_t commensurable;
  uint32_t reserved;
  QXPWASample bins[1];
} QXPWAWave;

/* Element type codes of vector data under their short names. */
#define QXVET_UINT8 QX_VECTOR_ELEMENT_TYPE_UINT8
#define QXVET_UINT16 QX_VECTOR_ELEMENT_TYPE_UINT16
#define QXVET_UINT32 QX_VECTOR_ELEMENT_TYPE_UINT32
#define QXVET_UINT64 QX_VECTOR_ELEMENT_TYPE_UINT64
#define QXVET_FLOAT QX_VECTOR_ELEMENT_TYPE_FLOAT
#define QXVET_DOUBLE QX_VECTOR_ELEMENT_TYPE_DOUBLE
#define QXVET_ASCIIZ QX_VECTOR_ELEMENT_TYPE_ASCIIZ
#define QXVET_COMPLEX_FLOAT QX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT
#define QXVET_COMPLEX_DOUBLE QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE

/* One frame of a vector transfer: a 296-byte fixed part, then the frame's
 * `blockElements` elements. */
typedef struct QXVectorData {
  uint64_t timestamp;
  uint32_t sequenceNumber;
  uint32_t blockNumber;
  uint64_t totalElements;
  uint64_t blockOffset;
  uint32_t blockElements;
  uint8_t flags;
  uint8_t elementType;
  uint8_t reserved0;
  uint8_t reserved1;
  uint32_t extraHeaderInfo;
  uint32_t reserved2[63];
  uint8_t data[8];
} QXVectorData;

/* Bits of QXVectorData.flags. */
#define QX_VECTOR_LAST_FRAME 0x01u
#define QX_VECTOR_TRANSFER_FAILED 0x02u

/* Module results of the sweeper, the zoom FFT and the advisors. Each chunk of
 * such a node holds one wave: a 32-byte header, then `sampleCount` points. */

/* QXSweeperWave.sampleFormat: the kind of its points. */
enum QXSweeperSampleFormat_enum {
  QX_SWEEPER_SAMPLE_DOUBLE = 0,
  QX_SWEEPER_SAMPLE_DEMOD = 1,
  QX_SWEEPER_SAMPLE_IMPEDANCE = 2
};

/* A point of a swept double node (value type 64, sample format 0). */
typedef struct QXSweeperDoubleSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double value;
  double stddev;
  double pwr;
} QXSweeperDoubleSample;

/* A point of a swept demodulator (sample format 1): the swept value (`grid`),
 * the filter's bandwidth and time constant, how many samples were averaged,
 * then each signal with its standard deviation and its mean power. */
typedef struct QXSweeperDemodSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double tc;
  double tcmeas;
  double settling;
  uint64_t settimestamp;
  uint64_t nexttimestamp;
  double x;
  double xstddev;
  double xpwr;
  double y;
  double ystddev;
  double ypwr;
  double r;
  double rstddev;
  double rpwr;
  double phase;
  double phasestddev;
  double phasepwr;
  double frequency;
  double frequencystddev;
  double frequencypwr;
  double auxin0;
  double auxin0stddev;
  double auxin0pwr;
  double auxin1;
  double auxin1stddev;
  double auxin1pwr;
} QXSweeperDemodSample;

/* A point of a swept impedance unit (sample format 2). */
typedef struct QXSweeperImpedanceSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double tc;
  double tcmeas;
  double settling;
  uint64_t settimestamp;
  uint64_t nexttimestamp;
  double realz;
  double realzstddev;
  double realzpwr;
  double imagz;
  double imagzstddev;
  double imagzpwr;
  double absz;
  double abszstddev;
  double abszpwr;
  double phasez;
  double phasezstddev;
  double phasezpwr;
  double frequency;
  double frequencystddev;
  double frequencypwr;
  double param0;
  double param0stddev;
  double param0pwr;
  double param1;
  double param1stddev;
  double param1pwr;
  double drive;
  double drivestddev;
  double drivepwr;
  double bias;
  double biasstddev;
  double biaspwr;
  uint32_t flags;
  uint32_t reserved;
} QXSweeperImpedanceSample;

/* The points behind a sweeper wave header, by its sample format. They run on
 * past the declared arrays. */
typedef union QXSweeperSamples {
  QXSweeperDoubleSample doubleSample[1];
  QXSweeperDemodSample demodSample[1];
  QXSweeperImpedanceSample impedanceSample[1];
} QXSweeperSamples;

/* One loop of a sweep over one node (value type 64). */
typedef struct QXSweeperWave {
  uint64_t timestamp;
  uint64_t sampleCount;
  uint8_t flags;
  uint8_t sampleFormat;
  uint8_t sweepMode;
  uint8_t bandwidthMode;
  uint8_t reserved[12];
  QXSweeperSamples data;
} QXSweeperWave;

/* A point of a zoom FFT spectrum: frequency offset from the demodulation
 * frequency (Hz), the demodulator filter's response there, and the spectrum. */
typedef struct QXSpectrumDemodSample {
  double grid;
  double filter;
  double x;
  double y;
  double r;
} QXSpectrumDemodSample;

/* One spectrum of the zoom FFT module (value type 65, sample format 1). */
typedef struct QXSpectrumWave {
  uint64_t timestamp;
  uint64_t sampleCount;
  uint8_t flags;
  uint8_t sampleFormat;
  uint8_t spectrumMode;
  uint8_t window;
  uint8_t reserved[12];
  double bandwidth;
  double rate;
  double center;
  double resolution;
  double aliasingReject;
  double nenbw;
  double overlap;
  QXSpectrumDemodSample data[1];
} QXSpectrumWave;

/* QXAdvisorWave.sampleFormat. */
enum QXAdvisorSampleFormat_enum {
  QX_ADVISOR_FREQUENCY_RESPONSE = 0, /* grid in Hz, x + iy the complex response */
  QX_ADVISOR_TIME_RESPONSE = 1       /* grid in s, x the response, y 0 */
};

/* A point of an advisor's model curve. */
typedef struct QXAdvisorSample {
  double grid;
  double x;
  double y;
} QXAdvisorSample;

/* A model curve of the PID, PLL and precompensation advisors (value type 66). */
typedef struct QXAdvisorWave {
  uint64_t timestamp;
  uint64_t sampleCount;
  uint8_t flags;
  uint8_t sampleFormat;
  uint8_t reserved[14];
  QXAdvisorSample data[1];
} QXAdvisorWave;

/* One typed view per record kind; all members alias the same pointer. */
typedef union QXValuePtr {
  void* untyped;
  double* doubleData;
  int64_t* integerData;
  QXDoubleDataTS* doubleDataTS;
  QXIntegerDataTS* integerDataTS;
  QXComplexData* complexData;
  QXByteArray* byteArray;
  QXByteArrayTS* byteArrayTS;
  QXDemodSample* demodSample;
  QXAuxInSample* auxInSample;
  QXDIOSample* dioSample;
  QXCntSample* cntSample;
  QXTrigSample* trigSample;
  QXImpedanceSample* impedanceSample;
  TreeChange* treeChange;
  QXTreeChangeData* treeChangeData;
  QXAsyncReply* asyncReply;
  QXError* error;
  ScopeWave* scopeWave;
  QXScopeWave* scopeWaveTS;
  QXScopeWaveEx* scopeWaveEx;
  QXPWAWave* pwaWave;
  QXVectorData* vectorData;
  QXSweeperWave* sweeperWave;
  QXSpectrumWave* spectrumWave;
  QXAdvisorWave* advisorWave;
} QXValuePtr;

/* One poll step: value type, record count, node path and the records. Writers
 * point `value` at `data` of the same event. */
typedef struct QXEvent {
  uint32_t valueType;
  uint32_t count;
  char path[256];
  QXValuePtr value;
  unsigned char data[QX_EVENT_DATA_SIZE];
} QXEvent;

/* Layout checks: these numbers are the contract with C callers and peers. */
TOLVA_QX_STATIC_ASSERT(sizeof(QXEvent) == 4194576, "QXEvent size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXEvent, count) == 4, "QXEvent.count");
TOLVA_QX_STATIC_ASSERT(offsetof(QXEvent, path) == 8, "QXEvent.path");
TOLVA_QX_STATIC_ASSERT(offsetof(QXEvent, value) == 264, "QXEvent.value");
TOLVA_QX_STATIC_ASSERT(offsetof(QXEvent, data) == 272, "QXEvent.data");

TOLVA_QX_STATIC_ASSERT(sizeof(QXDoubleDataTS) == 16, "QXDoubleDataTS size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDoubleDataTS, value) == 8, "QXDoubleDataTS.value");
TOLVA_QX_STATIC_ASSERT(sizeof(QXIntegerDataTS) == 16, "QXIntegerDataTS size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXIntegerDataTS, value) == 8, "QXIntegerDataTS.value");
TOLVA_QX_STATIC_ASSERT(sizeof(QXComplexData) == 24, "QXComplexData size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXComplexData, imag) == 16, "QXComplexData.imag");
TOLVA_QX_STATIC_ASSERT(offsetof(QXByteArray, bytes) == 4, "QXByteArray.bytes");
TOLVA_QX_STATIC_ASSERT(offsetof(QXByteArrayTS, length) == 8, "QXByteArrayTS.length");
TOLVA_QX_STATIC_ASSERT(offsetof(QXByteArrayTS, bytes) == 12, "QXByteArrayTS.bytes");

TOLVA_QX_STATIC_ASSERT(sizeof(QXDemodSample) == 64, "QXDemodSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDemodSample, x) == 8, "QXDemodSample.x");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDemodSample, y) == 16, "QXDemodSample.y");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDemodSample, frequency) == 24, "QXDemodSample.frequency");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDemodSample, phase) == 32, "QXDemodSample.phase");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDemodSample, dio) == 40, "QXDemodSample.dio");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDemodSample, trigger) == 44, "QXDemodSample.trigger");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDemodSample, auxin0) == 48, "QXDemodSample.auxin0");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDemodSample, auxin1) == 56, "QXDemodSample.auxin1");

TOLVA_QX_STATIC_ASSERT(sizeof(QXAuxInSample) == 24, "QXAuxInSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXAuxInSample, ch1) == 16, "QXAuxInSample.ch1");
TOLVA_QX_STATIC_ASSERT(sizeof(QXDIOSample) == 16, "QXDIOSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXDIOSample, bits) == 8, "QXDIOSample.bits");
TOLVA_QX_STATIC_ASSERT(sizeof(QXCntSample) == 16, "QXCntSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXCntSample, counter) == 8, "QXCntSample.counter");
TOLVA_QX_STATIC_ASSERT(offsetof(QXCntSample, trigger) == 12, "QXCntSample.trigger");

TOLVA_QX_STATIC_ASSERT(sizeof(QXTrigSample) == 40, "QXTrigSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTrigSample, sampletick) == 8, "QXTrigSample.sampletick");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTrigSample, trigger) == 16, "QXTrigSample.trigger");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTrigSample, missedtriggers) == 20, "QXTrigSample.missedtriggers");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTrigSample, awgtrigger) == 24, "QXTrigSample.awgtrigger");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTrigSample, dio) == 28, "QXTrigSample.dio");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTrigSample, sequenceindex) == 32, "QXTrigSample.sequenceindex");

TOLVA_QX_STATIC_ASSERT(sizeof(QXImpedanceSample) == 80, "QXImpedanceSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXImpedanceSample, flags) == 40, "QXImpedanceSample.flags");
TOLVA_QX_STATIC_ASSERT(offsetof(QXImpedanceSample, trigger) == 44, "QXImpedanceSample.trigger");
TOLVA_QX_STATIC_ASSERT(offsetof(QXImpedanceSample, param0) == 48, "QXImpedanceSample.param0");
TOLVA_QX_STATIC_ASSERT(offsetof(QXImpedanceSample, bias) == 72, "QXImpedanceSample.bias");

TOLVA_QX_STATIC_ASSERT(sizeof(TreeChange) == 36, "TreeChange size");
TOLVA_QX_STATIC_ASSERT(offsetof(TreeChange, name) == 4, "TreeChange.name");
TOLVA_QX_STATIC_ASSERT(sizeof(QXTreeChangeData) == 48, "QXTreeChangeData size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTreeChangeData, action) == 8, "QXTreeChangeData.action");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTreeChangeData, name) == 12, "QXTreeChangeData.name");
TOLVA_QX_STATIC_ASSERT(offsetof(QXTreeChangeData, reserved) == 44, "QXTreeChangeData.reserved");

TOLVA_QX_STATIC_ASSERT(sizeof(QXAsyncReply) == 24, "QXAsyncReply size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXAsyncReply, command) == 16, "QXAsyncReply.command");
TOLVA_QX_STATIC_ASSERT(offsetof(QXAsyncReply, resultcode) == 18, "QXAsyncReply.resultcode");
TOLVA_QX_STATIC_ASSERT(offsetof(QXAsyncReply, tag) == 20, "QXAsyncReply.tag");

TOLVA_QX_STATIC_ASSERT(sizeof(QXError) == 296, "QXError size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXError, path) == 8, "QXError.path");
TOLVA_QX_STATIC_ASSERT(offsetof(QXError, category) == 264, "QXError.category");
TOLVA_QX_STATIC_ASSERT(offsetof(QXError, code) == 280, "QXError.code");
TOLVA_QX_STATIC_ASSERT(offsetof(QXError, kind) == 284, "QXError.kind");
TOLVA_QX_STATIC_ASSERT(offsetof(QXError, message) == 288, "QXError.message");

TOLVA_QX_STATIC_ASSERT(sizeof(QXChunkHeader) == 184, "QXChunkHeader size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, flags) == 24, "QXChunkHeader.flags");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, status) == 32, "QXChunkHeader.status");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, chunkSizeBytes) == 40, "QXChunkHeader.chunkSizeBytes");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, triggerNumber) == 48, "QXChunkHeader.triggerNumber");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, name) == 56, "QXChunkHeader.name");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, groupIndex) == 88, "QXChunkHeader.groupIndex");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, gridRepetitions) == 120, "QXChunkHeader.gridRepetitions");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, gridColDelta) == 128, "QXChunkHeader.gridColDelta");
TOLVA_QX_STATIC_ASSERT(offsetof(QXChunkHeader, nenbw) == 176, "QXChunkHeader.nenbw");

TOLVA_QX_STATIC_ASSERT(offsetof(ScopeWave, samplecount) == 20, "ScopeWave.samplecount");
TOLVA_QX_STATIC_ASSERT(offsetof(ScopeWave, wave) == 24, "ScopeWave.wave");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, dt) == 16, "QXScopeWave.dt");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, channelenable) == 24, "QXScopeWave.channelenable");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, triggerenable) == 32, "QXScopeWave.triggerenable");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, channelbwlimit) == 36, "QXScopeWave.channelbwlimit");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, channelscaling) == 44, "QXScopeWave.channelscaling");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, sequencenumber) == 60, "QXScopeWave.sequencenumber");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, totalsamples) == 72, "QXScopeWave.totalsamples");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, datatransfermode) == 80, "QXScopeWave.datatransfermode");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, sampleformat) == 83, "QXScopeWave.sampleformat");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, samplecount) == 84, "QXScopeWave.samplecount");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWave, wave) == 88, "QXScopeWave.wave");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWaveEx, samplecount) == 84, "QXScopeWaveEx.samplecount");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWaveEx, channeloffset) == 88, "QXScopeWaveEx.channeloffset");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWaveEx, totalsegments) == 120, "QXScopeWaveEx.totalsegments");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWaveEx, reserved2) == 124, "QXScopeWaveEx.reserved");
TOLVA_QX_STATIC_ASSERT(offsetof(QXScopeWaveEx, wave) == 376, "QXScopeWaveEx.wave");

TOLVA_QX_STATIC_ASSERT(sizeof(QXPWASample) == 32, "QXPWASample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXPWASample, countBin) == 24, "QXPWASample.countBin");
TOLVA_QX_STATIC_ASSERT(offsetof(QXPWAWave, binCount) == 28, "QXPWAWave.binCount");
TOLVA_QX_STATIC_ASSERT(offsetof(QXPWAWave, frequency) == 32, "QXPWAWave.frequency");
TOLVA_QX_STATIC_ASSERT(offsetof(QXPWAWave, type) == 40, "QXPWAWave.type");
TOLVA_QX_STATIC_ASSERT(offsetof(QXPWAWave, commensurable) == 43, "QXPWAWave.commensurable");
TOLVA_QX_STATIC_ASSERT(offsetof(QXPWAWave, bins) == 48, "QXPWAWave.bins");

TOLVA_QX_STATIC_ASSERT(offsetof(QXVectorData, blockOffset) == 24, "QXVectorData.blockOffset");
TOLVA_QX_STATIC_ASSERT(offsetof(QXVectorData, blockElements) == 32, "QXVectorData.blockElements");
TOLVA_QX_STATIC_ASSERT(offsetof(QXVectorData, flags) == 36, "QXVectorData.flags");
TOLVA_QX_STATIC_ASSERT(offsetof(QXVectorData, elementType) == 37, "QXVectorData.elementType");
TOLVA_QX_STATIC_ASSERT(offsetof(QXVectorData, extraHeaderInfo) == 40, "QXVectorData.extraHeaderInfo");
TOLVA_QX_STATIC_ASSERT(offsetof(QXVectorData, reserved2) == 44, "QXVectorData.reserved2");
TOLVA_QX_STATIC_ASSERT(offsetof(QXVectorData, data) == 296, "QXVectorData.data");

TOLVA_QX_STATIC_ASSERT(sizeof(QXSweeperDoubleSample) == 48, "QXSweeperDoubleSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperDoubleSample, value) == 24, "QXSweeperDoubleSample.value");
TOLVA_QX_STATIC_ASSERT(sizeof(QXSweeperDemodSample) == 232, "QXSweeperDemodSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperDemodSample, nexttimestamp) == 56, "QXSweeperDemodSample.nexttimestamp");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperDemodSample, x) == 64, "QXSweeperDemodSample.x");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperDemodSample, y) == 88, "QXSweeperDemodSample.y");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperDemodSample, auxin1pwr) == 224, "QXSweeperDemodSample.auxin1pwr");
TOLVA_QX_STATIC_ASSERT(sizeof(QXSweeperImpedanceSample) == 288, "QXSweeperImpedanceSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperImpedanceSample, realz) == 64, "QXSweeperImpedanceSample.realz");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperImpedanceSample, flags) == 280, "QXSweeperImpedanceSample.flags");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperWave, sampleCount) == 8, "QXSweeperWave.sampleCount");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperWave, sampleFormat) == 17, "QXSweeperWave.sampleFormat");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperWave, bandwidthMode) == 19, "QXSweeperWave.bandwidthMode");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSweeperWave, data) == 32, "QXSweeperWave.data");
TOLVA_QX_STATIC_ASSERT(sizeof(QXSpectrumDemodSample) == 40, "QXSpectrumDemodSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSpectrumWave, window) == 19, "QXSpectrumWave.window");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSpectrumWave, bandwidth) == 32, "QXSpectrumWave.bandwidth");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSpectrumWave, overlap) == 80, "QXSpectrumWave.overlap");
TOLVA_QX_STATIC_ASSERT(offsetof(QXSpectrumWave, data) == 88, "QXSpectrumWave.data");
TOLVA_QX_STATIC_ASSERT(sizeof(QXAdvisorSample) == 24, "QXAdvisorSample size");
TOLVA_QX_STATIC_ASSERT(offsetof(QXAdvisorWave, sampleFormat) == 17, "QXAdvisorWave.sampleFormat");
TOLVA_QX_STATIC_ASSERT(offsetof(QXAdvisorWave, data) == 32, "QXAdvisorWave.data");

#endif /* TOLVA_QX_RECORDS_H */
