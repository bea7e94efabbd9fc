#pragma once

// Where a writer puts its bytes: an open descriptor (the file the atomic
// replacement made, image/FileReplace.h) or a C stream that is already open
// (standard output, a pipe, a stream in memory). A writer is a function of
// (sink, image rows, options) that returns a SaveError (image/SaveError.h);
// the bitmap writer (image/BmpWriter.h) and libpng's (image/PngWriter.h)
// are two, and any other encoder that writes bytes plugs in the same way.
//
// A sink never raises. A write that fails stays failed: Error() keeps the
// first failure's errno, and later writes do nothing and return false.

#include <sys/uio.h>

#include <cstddef>
#include <cstdio>

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all `count` bytes, or returns false.
    virtual bool Write(const void* data, std::size_t count) = 0;
    // Writes the pieces in order, as one write where the sink can.
    virtual bool WriteParts(const iovec* parts, int count);
    // Pushes out whatever the sink holds back; false when that fails.
    virtual bool Flush() { return !m_failed; }
    // The descriptor under the sink, -1 when there is none; for hints only
    // (starting the disk early), never for writing past the sink.
    virtual int Descriptor() const { return -1; }

    bool Failed() const { return m_failed; }
    int Error() const { return m_error; }  // errno, 0 when the system gave none

protected:
    bool Fail(int error);

private:
    bool m_failed = false;
    int m_error = 0;
};

// Straight into a descriptor, which the sink does not own.
class DescriptorSink final : public ByteSink {
public:
    explicit DescriptorSink(int fd) : m_fd(fd) {}
    bool Write(const void* data, std::size_t count) override;
    bool WriteParts(const iovec* parts, int count) override;
    int Descriptor() const override { return m_fd; }

private:
    int m_fd;
};

// Into an open stream, which the sink does not own or close. What the stream
// already holds is flushed first; after that, when the stream has a
// descriptor, bytes go to the descriptor directly, else through the stream.
// Flush() flushes the stream.
class StreamSink final : public ByteSink {
public:
    explicit StreamSink(std::FILE* stream);
    bool Write(const void* data, std::size_t count) override;
    bool WriteParts(const iovec* parts, int count) override;
    bool Flush() override;
    int Descriptor() const override { return m_fd; }

private:
    std::FILE* m_stream;
    int m_fd = -1;
};

// Gathers small writes into a buffer of its own before they reach another
// sink (libpng writes each chunk in three or four small pieces).
class BufferedSink final : public ByteSink {
public:
    explicit BufferedSink(ByteSink& next);
    ~BufferedSink() override;
    BufferedSink(const BufferedSink&) = delete;
    BufferedSink& operator=(const BufferedSink&) = delete;
    bool Write(const void* data, std::size_t count) override;
    bool Flush() override;
    int Descriptor() const override { return m_next.Descriptor(); }

private:
    bool Drain();

    ByteSink& m_next;
    unsigned char* m_buffer;
    std::size_t m_used = 0;
};
