// SPDX-License-Identifier: BSD-2-Clause
// zeph._zeph: the host library and the native layer for Python. Paths go
// through the program's own commands (commands.h: its files that appear
// complete or not at all, its naming rule and refusals); binary file
// objects and the streaming objects through the host's streams. Every call
// that works on a stream runs without the GIL; the exceptions are the
// classes of zeph._errors, one per ErrorCode.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cleanup.h"
#include "clear_stream.h"
#include "commands.h"
#include "error.h"
#include "file_header.h"
#include "key_sources.h"
#include "keys.h"
#include "naming.h"
#include "random_seam.h"
#include "secret.h"
#include "streams.h"

namespace py = pybind11;
using namespace zeph::host;

namespace {

// How much of a file object is asked for at a time.
constexpr size_t kChunk = size_t{1} << 16;

// zeph._errors, imported when the module is.
py::object& Errors()
{
    static py::object* errors = new py::object(py::module_::import("zeph._errors"));
    return *errors;
}

const char* ClassName(ErrorCode code)
{
    switch (code) {
        case ErrorCode::Usage:
            return "UsageError";
        case ErrorCode::Empty:
            return "Empty";
        case ErrorCode::NotMpegAudio:
            return "NotMpegAudio";
        case ErrorCode::NotZeph:
            return "NotZeph";
        case ErrorCode::ShortHeader:
            return "ShortHeader";
        case ErrorCode::UnknownVersion:
            return "UnknownVersion";
        case ErrorCode::WrongKey:
            return "WrongKey";
        case ErrorCode::WrongKeyKind:
            return "WrongKeyKind";
        case ErrorCode::AlreadyZeph:
            return "AlreadyZeph";
        case ErrorCode::CutShort:
            return "CutShort";
        case ErrorCode::Inexact:
            return "Inexact";
        case ErrorCode::Unsupported:
            return "Unsupported";
        case ErrorCode::Partial:
            return "Partial";
        case ErrorCode::Random:
            return "RandomSourceFailed";
        case ErrorCode::Io:
            return "IOFailure";
        case ErrorCode::Stream:
            return "StreamFailure";
    }
    return "StreamFailure";
}

// The errno a message of the native layer ends with: its I/O failures are
// the system's own words (strerror) after the file's name.
int ErrnoOf(const std::string& message)
{
    // The refusals of the file layer that say in words what errno would.
    static const std::pair<const char*, int> kWords[] = {
        {": already exists (use --force to replace it)", EEXIST},
        {": is a directory", EISDIR},
    };
    for (const auto& [words, error] : kWords)
        if (message.size() > std::strlen(words) &&
            message.compare(message.size() - std::strlen(words), std::string::npos, words) == 0)
            return error;
    for (int e = 1; e < 134; ++e) {
        const std::string text = std::strerror(e);
        if (message.size() >= text.size() + 2 &&
            message.compare(message.size() - text.size(), text.size(), text) == 0)
            return e;
    }
    return 0;
}

// The program's words with its options named as this module's keywords.
std::string InKeywords(std::string text)
{
    static const std::pair<const char*, const char*> kNames[] = {
        {"--kek-file", "kek_file="},
        {"--wrapped-key-file", "wrapped_key_file="},
        {"--kek", "kek="},
        {"--wrapped-key", "wrapped_key="},
        {"--allow-inexact", "allow_inexact=True"},
        {"--allow-partial", "allow_partial=True"},
        {"--force", "force=True"},
        {"--strict", "strict=True"},
    };
    for (const auto& [option, keyword] : kNames)
        for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at))
            text.replace(at, std::strlen(option), keyword);
    return text;
}

[[noreturn]] void Raise(ErrorCode code, const std::string& programs)
{
    const std::string message = InKeywords(programs);
    const py::object cls = Errors().attr(ClassName(code));
    py::object error;
    if (code == ErrorCode::Io) {
        const int e = ErrnoOf(programs);
        error = e != 0 ? cls(e, message) : cls(message);
    } else {
        error = cls(message);
    }
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

void Warn(const char* category, const std::string& message)
{
    const py::object cls = Errors().attr(category);
    if (PyErr_WarnEx(cls.ptr(), InKeywords(message).c_str(), 2) != 0) throw py::error_already_set();
}

// A key value from Python (bytes, bytearray, str, memoryview), straight
// into a holder: no std::string copy is made on the way.
void TakeValue(const py::handle& value, const char* keyword, Secret& into)
{
    std::string_view text;
    Py_buffer view{};
    bool viewed = false;
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) throw py::error_already_set();
        text = std::string_view(data, static_cast<size_t>(size));
    } else if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) == 0) {
        viewed = true;
        text = std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    } else {
        PyErr_Clear();
        throw py::type_error(std::string(keyword) + " must be bytes or str");
    }
    const auto release = [&] {
        if (viewed) PyBuffer_Release(&view);
    };
    if (text.size() >= Secret::kCapacity) {
        release();
        Raise(ErrorCode::Usage, std::string(keyword) + ": too long for a key");
    }
    into.Assign(text);
    release();
}

std::string PathText(const py::handle& path)
{
    const py::object fs = py::module_::import("os").attr("fsdecode")(path);
    std::string s = fs.cast<std::string>();
    // "-" is a file's name here, never standard input.
    if (s == "-") s = "./-";
    return s;
}

bool IsPath(const py::handle& o)
{
    return py::isinstance<py::str>(o) || py::isinstance<py::bytes>(o) || py::hasattr(o, "__fspath__");
}

// The key keywords: at most one of them; none only where `optional`.
KeyArg TakeKey(const py::object& kek, const py::object& kekFile, const py::object& wrapped,
               const py::object& wrappedFile, bool optional)
{
    const int given = !kek.is_none() + !kekFile.is_none() + !wrapped.is_none() + !wrappedFile.is_none();
    if (given > 1)
        Raise(ErrorCode::Usage,
              "give only one key option (--kek, --kek-file, --wrapped-key or --wrapped-key-file)");
    KeyArg key;
    std::string from;
    try {
        if (!kek.is_none() || !wrapped.is_none()) {
            const bool isKek = !kek.is_none();
            key.kind = isKek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
            from = isKek ? "--kek" : "--wrapped-key";
            TakeValue(isKek ? kek : wrapped, from.c_str(), key.hex);
        } else if (!kekFile.is_none() || !wrappedFile.is_none()) {
            const bool isKek = !kekFile.is_none();
            key.kind = isKek ? KeyArg::Kind::Kek : KeyArg::Kind::Wrapped;
            from = PathText(isKek ? kekFile : wrappedFile);
            key.hex = KeyFromFile(from);
        } else if (optional) {
            return key;
        } else {
            Raise(ErrorCode::Usage,
                  "a key is needed: kek= or kek_file= (version 2), wrapped_key= or wrapped_key_file= "
                  "(version 3)");
        }
        CheckHex(key.hex, key.kind == KeyArg::Kind::Kek ? kKekDigits : kWrappedDigits, from);
    } catch (const Error& e) {
        Raise(e.code(), e.what());
    }
    return key;
}

#define ZEPH_KEY_PARAMETERS                                                           \
    const py::object &kek, const py::object &kek_file, const py::object &wrapped_key, \
        const py::object &wrapped_key_file
#define ZEPH_KEYS kek, kek_file, wrapped_key, wrapped_key_file
#define ZEPH_KEY_ARGS                                                                                   \
    py::arg("kek") = py::none(), py::arg("kek_file") = py::none(), py::arg("wrapped_key") = py::none(), \
    py::arg("wrapped_key_file") = py::none()

// A status of the program's commands as Python sees it: its warnings
// warned, its failure raised.
void Deliver(const Status& st, const char* warning)
{
    for (const std::string& w : st.warnings)
        Warn(w.find("(--allow-partial)") != std::string::npos ? "PartialWarning" : warning, w);
    if (st.code != 0) Raise(st.error, st.message);
}

// A binary file object as the host's reader and writer. The GIL is taken
// for each call into Python and let go between them.
struct PyFile {
    py::object file;
    std::string name;
};

Reader ReaderOf(const PyFile& f)
{
    return [&f](uint8_t* out, size_t size) -> size_t {
        const py::gil_scoped_acquire gil;
        const py::object got = f.file.attr("read")(std::min(size, kChunk));
        if (got.is_none()) return 0;
        Py_buffer view{};
        if (PyObject_GetBuffer(got.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        const size_t n = std::min(size, static_cast<size_t>(view.len));
        std::memcpy(out, view.buf, n);
        PyBuffer_Release(&view);
        return n;
    };
}

Writer WriterOf(const PyFile& f)
{
    return [&f](const uint8_t* bytes, size_t count) {
        const py::gil_scoped_acquire gil;
        size_t at = 0;
        while (at < count) {
            const py::object n =
                f.file.attr("write")(py::bytes(reinterpret_cast<const char*>(bytes) + at, count - at));
            if (n.is_none()) return;  // a raw file without a count writes all or raises
            const size_t wrote = n.cast<size_t>();
            if (wrote == 0) throw std::runtime_error(f.name + ": write made no progress");
            at += wrote;
        }
    };
}

std::string NameOfFile(const py::handle& file, const char* fallback)
{
    if (py::hasattr(file, "name")) {
        const py::object n = file.attr("name");
        if (py::isinstance<py::str>(n)) return n.cast<std::string>();
    }
    return fallback;
}

// The two ends of a call where one of them is a file object: a path at the
// other end goes through the native layer (its refusals; an output that
// appears complete or not at all, on Commit).
struct Ends {
    Ends(const py::object& src, const py::object& dst)
    {
        if (IsPath(src))
            inPath = inName = PathText(src);
        else
            inFile = {src, inName = NameOfFile(src, "<input>")};
        if (IsPath(dst))
            outPath = outName = PathText(dst);
        else
            outFile = {dst, outName = NameOfFile(dst, "<output>")};
    }
    // Without the GIL.
    void Open(bool force)
    {
        if (!inPath.empty()) {
            RefuseTerminalInput(inPath);
            input = std::make_unique<Input>(inPath);
        }
        if (!outPath.empty())
            output = std::make_unique<Output>(outPath, force, input ? &input->info() : nullptr, true);
    }
    Reader In()
    {
        if (input) return [this](uint8_t* p, size_t n) { return input->Read(p, n); };
        return ReaderOf(inFile);
    }
    Writer Out()
    {
        if (output) return [this](const uint8_t* p, size_t n) { output->Write(p, n); };
        return WriterOf(outFile);
    }
    void Commit()
    {
        if (!output) return;
        if (input && input->IsRegular()) output->KeepModificationTime(input->info());
        output->Commit();
    }

    std::string inPath, outPath, inName, outName;
    PyFile inFile, outFile;
    std::unique_ptr<Input> input;
    std::unique_ptr<Output> output;
};

// Runs `body` on file objects: the host's failures raised as the program
// raises them, naming the file.
template <class F>
void OnFiles(const std::string& name, F&& body)
{
    ErrorCode code;
    std::string message;
    {
        try {
            body();
            return;
        } catch (const py::error_already_set&) {
            throw;
        } catch (const Failure& e) {  // names its file
            code = e.code();
            message = e.what();
        } catch (const Error& e) {
            code = e.code();
            message = name + ": " + e.what();
        } catch (const std::exception& e) {
            code = ErrorCode::Io;
            message = name + ": " + e.what();
        }
    }
    Raise(code, message);
}

py::object Encode(const py::object& src, const py::object& dst, ZEPH_KEY_PARAMETERS, bool force,
                  bool allow_partial, bool allow_inexact)
{
    const KeyArg key = TakeKey(ZEPH_KEYS, false);
    EncodeFileOptions options;
    options.key = key;
    options.allowInexact = allow_inexact;
    options.allowPartial = allow_partial;
    options.force = force;
    if (IsPath(src) && (dst.is_none() || IsPath(dst))) {
        const std::string in = PathText(src);
        std::string out;
        if (dst.is_none()) {
            out = EncodedName(in);
            if (out.empty()) Raise(ErrorCode::Usage, in + ": already ends in .zeph (name its output: dst=)");
        } else {
            out = PathText(dst);
            options.namedOutput = true;
        }
        Status st;
        {
            const py::gil_scoped_release nogil;
            st = EncodeFile(in, out, options);
        }
        Deliver(st, "InexactWarning");
        return py::str(out);
    }
    if (dst.is_none()) throw py::type_error("encode: dst= is needed with a file object");
    Ends ends(src, dst);
    EncodeStats stats;
    OnFiles(ends.inName, [&] {
        const py::gil_scoped_release nogil;
        ends.Open(force);
        // The header goes out only with the first bytes, so that a Zeph
        // file given again is refused before anything is written.
        const Reader reader = ends.In();
        const FileHeader head = ReadFileHeader(reader);
        if (head.HasMagic()) throw StreamError(kAlreadyZeph, ErrorCode::AlreadyZeph);
        size_t served = 0;
        const Reader again = [&](uint8_t* p, size_t size) {
            if (served == head.got) return reader(p, size);
            const size_t n = std::min(size, head.got - served);
            std::memcpy(p, head.bytes.data() + served, n);
            served += n;
            return n;
        };
        try {
            stats = EncodeStream(again, ends.Out(), options);
        } catch (const InexactError& e) {
            // Written to a file object, the bytes are out: whoever holds it
            // must drop them.
            throw StreamError("decoding would not give the input back from byte " +
                                  std::to_string(e.firstInexact) + " on (" + std::to_string(e.inexactBytes) +
                                  " bytes differ) under this call's ContentKey; " +
                                  (ends.output ? "nothing written"
                                               : "what was written to " + ends.outName +
                                                     " is not a faithful encoding: discard it") +
                                  " (a retry may work: each call draws "
                                  "another key; --allow-inexact keeps such output)",
                              ErrorCode::Inexact);
        }
        ends.Commit();
    });
    if (stats.inexactBytes > 0)
        Warn("InexactWarning", ends.inName + ": decoding will not give the input back from byte " +
                                   std::to_string(stats.firstInexact) + " on (" +
                                   std::to_string(stats.inexactBytes) + " bytes differ); kept as asked");
    if (!stats.partial.empty())
        Warn("PartialWarning", ends.inName + ": " + stats.partial + "; encoded as asked (--allow-partial), " +
                                   stats.coverage.Share());
    return dst;
}

py::object Decode(const py::object& src, const py::object& dst, ZEPH_KEY_PARAMETERS, bool force, bool strict)
{
    const KeyArg key = TakeKey(ZEPH_KEYS, false);
    if (IsPath(src) && (dst.is_none() || IsPath(dst))) {
        const std::string in = PathText(src);
        std::string out;
        const bool named = !dst.is_none();
        if (!named) {
            out = DecodedName(in);
            if (out.empty()) Raise(ErrorCode::Usage, in + ": does not end in .zeph (name its output: dst=)");
        } else {
            out = PathText(dst);
        }
        Status st;
        {
            const py::gil_scoped_release nogil;
            DecodeFileOptions options;
            options.key = key;
            options.force = force;
            options.namedOutput = named;
            options.strict = strict;
            st = DecodeFile(in, out, options);
        }
        Deliver(st, "CutShortWarning");
        return py::str(out);
    }
    if (dst.is_none()) throw py::type_error("decode: dst= is needed with a file object");
    Ends ends(src, dst);
    int64_t cutAt = -1;
    OnFiles(ends.inName, [&] {
        const py::gil_scoped_release nogil;
        ends.Open(force);
        const Reader reader = ends.In();
        StreamTail tail;
        const Reader tallied = [&](uint8_t* p, size_t size) {
            const size_t n = reader(p, size);
            tail.Add(p, n);
            return n;
        };
        DecodeStream(tallied, ends.Out(), key);
        cutAt = tail.CutInsideFrame();
        if (cutAt >= 0 && strict)
            throw StreamError(EndsInsideFrame(cutAt) + " (--strict)", ErrorCode::CutShort);
        ends.Commit();
    });
    if (cutAt >= 0) Warn("CutShortWarning", ends.inName + ": " + EndsInsideFrame(cutAt));
    return dst;
}

py::object Info(const py::object& src, ZEPH_KEY_PARAMETERS)
{
    const KeyArg key = TakeKey(ZEPH_KEYS, true);
    std::string text;
    if (IsPath(src)) {
        const std::string in = PathText(src);
        Status st;
        {
            const py::gil_scoped_release nogil;
            st = InfoFile(in, key, true);
        }
        Deliver(st, "ZephWarning");
        text = st.output;
    } else {
        const PyFile in{src, NameOfFile(src, "<input>")};
        OnFiles(in.name, [&] {
            const py::gil_scoped_release nogil;
            text = FormatInfo(InspectStream(ReaderOf(in), key), in.name, true);
        });
    }
    return py::module_::import("json").attr("loads")(text);
}

py::str WrapKeyOf(ZEPH_KEY_PARAMETERS)
{
    if (!wrapped_key.is_none() || !wrapped_key_file.is_none())
        Raise(ErrorCode::Usage, "wrap_key takes a key-encryption key (kek= or kek_file=)");
    const KeyArg key = TakeKey(ZEPH_KEYS, false);
    const Status st = WrapKey(key.hex);
    Deliver(st, "ZephWarning");
    return py::str(st.output.substr(0, st.output.size() - 1));
}

// What a streaming object's host stream has written so far. The host
// writes from its own threads (the self-check's, the decipher stage's) as
// well as the caller's, behind the call that fed it: each call hands back
// what has arrived by its end, and close, which waits for those threads,
// the rest.
class Gathered {
public:
    Writer Appender()
    {
        return [this](const uint8_t* p, size_t n) {
            const std::lock_guard<std::mutex> lock(mutex_);
            bytes_.append(reinterpret_cast<const char*>(p), n);
        };
    }
    std::string Take()
    {
        std::string taken;
        const std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(bytes_);
        return taken;
    }

private:
    std::mutex mutex_;
    std::string bytes_;
};

// One call of an Encoder or a Decoder: `body` without the GIL and under
// the object's own lock; the bytes gathered by its end are handed back. A
// failure ends the stream (`end`) and is raised once the GIL is held
// again, so that nothing half-fed is used after it.
template <class F, class End>
std::string RunStreamCall(std::mutex& mutex, Gathered& out, F& body, End end)
{
    ErrorCode code = ErrorCode::Stream;
    std::string message;
    bool failed = false;
    {
        const py::gil_scoped_release nogil;
        const std::lock_guard<std::mutex> lock(mutex);
        try {
            body();
        } catch (const Error& e) {
            failed = true;
            code = e.code();
            message = e.what();
            end();
        } catch (const std::exception& e) {
            failed = true;
            code = ErrorCode::Io;
            message = e.what();
            end();
        }
    }
    std::string gathered = out.Take();
    if (failed) Raise(code, message);
    return gathered;
}

// The streaming objects: bytes in, bytes out, nothing on disk. The host's
// stream object lives in the heap and holds the keys in wiped holders; it
// goes (and they are wiped) on close, on a failure and when the object is
// freed. One caller at a time per object (its lock), any number of objects.

// Feeds the bytes of an object with the buffer protocol to a stream that
// is still open.
template <class Stream>
void FeedOpen(const std::unique_ptr<Stream>& stream, const py::buffer_info& b, const char* closed)
{
    if (!stream) throw StreamError(closed, ErrorCode::Usage);
    stream->Feed(static_cast<const uint8_t*>(b.ptr), static_cast<size_t>(b.size * b.itemsize));
}

class PyEncoder {
public:
    PyEncoder(ZEPH_KEY_PARAMETERS, bool allow_partial, bool allow_inexact)
    {
        options_.key = TakeKey(ZEPH_KEYS, false);
        options_.allowPartial = allow_partial;
        options_.allowInexact = allow_inexact;
        Run([&] { encoder_ = std::make_unique<StreamEncoder>(out_.Appender(), options_); });
        options_.key.hex.Clear();
    }

    py::bytes Write(const py::buffer& data)
    {
        const py::buffer_info b = data.request();
        return Run([&] { FeedOpen(encoder_, b, "the Encoder is closed"); });
    }

    py::bytes Close()
    {
        return Run([&] {
            if (!encoder_) return;
            std::unique_ptr<StreamEncoder> done = std::move(encoder_);
            try {
                const EncodeStats stats = done->Finish();
                if (stats.inexactBytes > 0)
                    kept_ = "decoding will not give the input back from byte " +
                            std::to_string(stats.firstInexact) + " on (" +
                            std::to_string(stats.inexactBytes) + " bytes differ); kept as asked";
                if (!stats.partial.empty())
                    partial_ =
                        stats.partial + "; encoded as asked (--allow-partial), " + stats.coverage.Share();
            } catch (const InexactError& e) {
                // The bytes are out already, as on standard output.
                throw StreamError(
                    "decoding would not give the input back from byte " + std::to_string(e.firstInexact) +
                        " on (" + std::to_string(e.inexactBytes) +
                        " bytes differ) under this Encoder's ContentKey; the bytes it returned are "
                        "not a faithful encoding: discard them (a retry may work: each Encoder "
                        "draws another key; --allow-inexact keeps such output)",
                    ErrorCode::Inexact);
            }
        });
    }

    bool closed() const { return !encoder_; }

private:
    template <class F>
    py::bytes Run(F&& body)
    {
        const std::string out = RunStreamCall(mutex_, out_, body, [this] { encoder_.reset(); });
        if (!kept_.empty()) Warn("InexactWarning", std::exchange(kept_, std::string()));
        if (!partial_.empty()) Warn("PartialWarning", std::exchange(partial_, std::string()));
        return py::bytes(out);
    }

    std::mutex mutex_;
    EncodeOptions options_;
    Gathered out_;  // before the stream, whose threads write into it: it goes last
    std::unique_ptr<StreamEncoder> encoder_;
    std::string kept_;     // the warning for output kept as asked
    std::string partial_;  // the warning for a stream encoded with few frames, as asked
};

class PyDecoder {
public:
    PyDecoder(ZEPH_KEY_PARAMETERS, bool strict) : strict_(strict)
    {
        key_ = TakeKey(ZEPH_KEYS, false);
        Start();
    }

    py::bytes Write(const py::buffer& data)
    {
        const py::buffer_info b = data.request();
        return Run([&] { FeedOpen(decoder_, b, "the Decoder is closed"); });
    }

    py::bytes Close()
    {
        int64_t cutAt = -1;
        py::bytes rest = Run([&] {
            if (!decoder_) return;
            std::unique_ptr<StreamDecoder> done = std::move(decoder_);
            done->Finish(cutAt);
            if (cutAt >= 0 && strict_)
                throw StreamError(EndsInsideFrame(cutAt) + " (--strict)", ErrorCode::CutShort);
        });
        key_.hex.Clear();
        if (cutAt >= 0) Warn("CutShortWarning", EndsInsideFrame(cutAt));
        return rest;
    }

    bool closed() const { return !decoder_; }

private:
    void Start() { decoder_ = std::make_unique<StreamDecoder>(out_.Appender(), key_); }

    template <class F>
    py::bytes Run(F&& body)
    {
        return py::bytes(RunStreamCall(mutex_, out_, body, [this] { decoder_.reset(); }));
    }

    std::mutex mutex_;
    KeyArg key_;
    bool strict_;
    Gathered out_;  // before the stream, whose threads write into it: it goes last
    std::unique_ptr<StreamDecoder> decoder_;
};

// zeph.open()'s raw stream: the clear bytes at any offset of a Zeph file
// read from a binary file object (seekable, its header at `start`),
// through the host library's ClearStream and seek index, as the player
// plugin reads them. The ContentKey lives in ClearStream's wiped holder.
class PyClearReader {
public:
    PyClearReader(const py::object& file, int64_t start, const std::string& name, ZEPH_KEY_PARAMETERS)
        : file_(file), start_(start), name_(name)
    {
        const KeyArg key = TakeKey(ZEPH_KEYS, false);
        const py::bytes got = file_.attr("read")(kFileHeaderSize);
        const std::string bytes = got;
        const FileHeader head = FileHeaderOf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        try {
            Wiped<zeph::CipherState> content;
            OpenFileHeader(head, key, content.value);
            stream_ = std::make_unique<ClearStream>(head, content.value);
        } catch (const Error& e) {
            Raise(e.code(), name_ + ": " + e.what());
        }
    }

    // Up to `size` clear bytes from `offset`; fewer only at the end.
    py::bytes Read(int64_t offset, size_t size)
    {
        std::string out(size, '\0');
        size_t got = 0;
        ErrorCode code = ErrorCode::Stream;
        std::string failure;
        {
            const py::gil_scoped_release nogil;
            const std::lock_guard<std::mutex> lock(mutex_);
            try {
                got = stream_->Read(offset, reinterpret_cast<uint8_t*>(out.data()), size,
                                    [this](int64_t at, uint8_t* p, size_t n) { return Pull(at, p, n); });
            } catch (const py::error_already_set&) {
                throw;
            } catch (const Error& e) {
                code = e.code();
                failure = name_ + ": " + e.what();
            }
        }
        if (!failure.empty()) Raise(code, failure);
        if (!warned_ && !stream_->EndWarning().empty()) {
            warned_ = true;
            Warn("CutShortWarning", name_ + ": " + stream_->EndWarning());
        }
        out.resize(got);
        return py::bytes(out);
    }

private:
    // The stored bytes of the body at `offset`, with the GIL for the file.
    size_t Pull(int64_t offset, uint8_t* out, size_t size)
    {
        const py::gil_scoped_acquire gil;
        file_.attr("seek")(start_ + static_cast<int64_t>(kFileHeaderSize) + offset);
        size_t got = 0;
        while (got < size) {
            const py::object chunk = file_.attr("read")(size - got);
            if (chunk.is_none()) break;
            Py_buffer view{};
            if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
            const size_t n = std::min(size - got, static_cast<size_t>(view.len));
            std::memcpy(out + got, view.buf, n);
            PyBuffer_Release(&view);
            if (n == 0) break;
            got += n;
        }
        return got;
    }

    py::object file_;
    int64_t start_;
    std::string name_;
    std::mutex mutex_;
    std::unique_ptr<ClearStream> stream_;
    bool warned_ = false;
};

}  // namespace

PYBIND11_MODULE(_zeph, m)
{
    m.doc() = "The host library of Zeph for Python (the public API is the zeph package).";
    Errors();
    // The interpreter's signals stay its own.
    LeaveSignalsToHost();
    // A test build's repeatable ContentKeys (ZEPH_RANDOM_SEED), as the
    // program has them; nothing in a shipped build.
    UseRandomSeedFromEnvironment();
    m.attr("HEADER_SIZE") = kFileHeaderSize;
    m.attr("REPORT_SCHEMA") = kReportSchema;
    m.def("encode", &Encode, py::arg("src"), py::arg("dst") = py::none(), py::kw_only(), ZEPH_KEY_ARGS,
          py::arg("force") = false, py::arg("allow_partial") = false, py::arg("allow_inexact") = false);
    m.def("decode", &Decode, py::arg("src"), py::arg("dst") = py::none(), py::kw_only(), ZEPH_KEY_ARGS,
          py::arg("force") = false, py::arg("strict") = false);
    m.def("info", &Info, py::arg("src"), py::kw_only(), ZEPH_KEY_ARGS);
    m.def("wrap_key", &WrapKeyOf, py::kw_only(), ZEPH_KEY_ARGS);
    m.def("encoded_name", &EncodedName, py::arg("name"));
    m.def("decoded_name", &DecodedName, py::arg("name"));
    py::class_<PyEncoder>(m, "Encoder")
        .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, bool,
                      bool>(),
             py::kw_only(), ZEPH_KEY_ARGS, py::arg("allow_partial") = false, py::arg("allow_inexact") = false)
        .def("write", &PyEncoder::Write, py::arg("data"))
        .def("close", &PyEncoder::Close)
        .def_property_readonly("closed", &PyEncoder::closed);
    py::class_<PyDecoder>(m, "Decoder")
        .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, bool>(),
             py::kw_only(), ZEPH_KEY_ARGS, py::arg("strict") = false)
        .def("write", &PyDecoder::Write, py::arg("data"))
        .def("close", &PyDecoder::Close)
        .def_property_readonly("closed", &PyDecoder::closed);
    py::class_<PyClearReader>(m, "_ClearReader")
        .def(py::init<const py::object&, int64_t, const std::string&, const py::object&, const py::object&,
                      const py::object&, const py::object&>(),
             py::arg("file"), py::arg("start"), py::arg("name"), py::kw_only(), ZEPH_KEY_ARGS)
        .def("read", &PyClearReader::Read, py::arg("offset"), py::arg("size"));
}
