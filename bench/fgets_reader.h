// The straightforward way to read a number from a file's last (or first)
// line with the C library: fopen, fgets(256) to the end, sscanf. The
// benchmarks measure the module's changed poll against it.
#ifndef QEL_BENCH_FGETS_READER_H_
#define QEL_BENCH_FGETS_READER_H_

namespace qelbench {

// Takes the status of `path` once, as a poll does, then opens it as a
// text-mode stream, keeps the last line that fgets(line, 256, file) reads
// (or the first, with `firstLine`), closes it and scans that line with
// "%g" into *value. Returns false when the file cannot be opened or yields
// no line.
bool FgetsPoll(const char* path, bool firstLine, float* value);

}  // namespace qelbench

#endif  // QEL_BENCH_FGETS_READER_H_
