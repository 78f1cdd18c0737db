// A C# program using the C interface through P/Invoke, as a .NET binding would:
// writes an archive, opens it, lists and reads its entries, checks the error of a
// missing key, and decodes a record of the forged sample archive to JSON. Text
// crosses the boundary as UTF-8 bytes with explicit lengths, never through the
// runtime's string marshalling. Exits 1 at the first mismatch, saying which.
//
// usage: mono Consumer.exe SCRATCH_DIR SAMPLE_DIR CHARGEN_JSON
//   SAMPLE_DIR holds the archive `mva forge` writes; CHARGEN_JSON is what
//   `mva decode --json` prints for its character generator table.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

static class Native {
  const string Lib = "marrowvale_c";

  public const int MV_OK = 0;
  public const int MV_E_NOT_FOUND = 3;
  public const int MV_E_BUFFER_TOO_SMALL = 66;
  public const int MV_OPT_CHECKSUM = 6;
  public const int MV_OPT_OVERWRITE = 8;
  public const uint MV_FLAG_CHECKSUM = 0x02;
  public const int MV_RECORD_CHARGEN = 1;

  [DllImport(Lib)] public static extern IntPtr mv_status_name(int status);
  [DllImport(Lib)] public static extern void mv_error_free(IntPtr error);
  [DllImport(Lib)] public static extern int mv_error_status(IntPtr error);
  [DllImport(Lib)] public static extern IntPtr mv_error_message(IntPtr error, out UIntPtr len);
  [DllImport(Lib)] public static extern IntPtr mv_error_long_form(IntPtr error, out UIntPtr len);
  [DllImport(Lib)] public static extern void mv_free(IntPtr buffer);

  [DllImport(Lib)] public static extern int mv_options_create(out IntPtr options, out IntPtr err);
  [DllImport(Lib)] public static extern void mv_options_free(IntPtr options);
  [DllImport(Lib)]
  public static extern int mv_options_set_u64(IntPtr options, int option, ulong value, out IntPtr err);

  [DllImport(Lib)]
  public static extern int mv_writer_create(IntPtr options, out IntPtr writer, out IntPtr err);
  [DllImport(Lib)]
  public static extern int mv_writer_add(IntPtr writer, byte[] ns, UIntPtr nsLen, uint fileId,
                                         uint typeId, byte[] data, UIntPtr size, int pruned,
                                         out IntPtr err);
  [DllImport(Lib)]
  public static extern int mv_writer_write(IntPtr writer, byte[] path, UIntPtr pathLen, out IntPtr err);
  [DllImport(Lib)] public static extern void mv_writer_free(IntPtr writer);

  [DllImport(Lib)]
  public static extern int mv_archive_open(byte[] path, UIntPtr pathLen, IntPtr options,
                                           out IntPtr archive, out IntPtr err);
  [DllImport(Lib)] public static extern void mv_archive_free(IntPtr archive);
  // version, file_length, index_offset and metadata_size are optional and passed as IntPtr.Zero.
  [DllImport(Lib)]
  public static extern int mv_archive_info(IntPtr archive, IntPtr version, out uint entryCount,
                                           IntPtr fileLength, IntPtr indexOffset,
                                           IntPtr metadataSize, out IntPtr err);
  [DllImport(Lib)]
  public static extern int mv_archive_read(IntPtr archive, byte[] ns, UIntPtr nsLen, uint fileId,
                                           [Out] byte[] buffer, UIntPtr capacity, out UIntPtr len,
                                           out IntPtr err);
  [DllImport(Lib)]
  public static extern int mv_archive_read_alloc(IntPtr archive, byte[] ns, UIntPtr nsLen,
                                                 uint fileId, out IntPtr buffer, out UIntPtr len,
                                                 out IntPtr err);

  [DllImport(Lib)]
  public static extern int mv_archive_iter_open(IntPtr archive, byte[] fromNs, UIntPtr fromNsLen,
                                                uint fromId, out IntPtr iter, out IntPtr err);
  [DllImport(Lib)] public static extern int mv_iter_next(IntPtr iter, out int done, out IntPtr err);
  // stored_size is optional and passed as IntPtr.Zero.
  [DllImport(Lib)]
  public static extern int mv_iter_entry(IntPtr iter, out IntPtr ns, out UIntPtr nsLen,
                                         out uint fileId, out uint typeId, out ulong size,
                                         IntPtr storedSize, out uint flags, out IntPtr err);
  [DllImport(Lib)] public static extern void mv_iter_free(IntPtr iter);

  [DllImport(Lib)]
  public static extern int mv_repo_open_dir(byte[] path, UIntPtr pathLen, IntPtr options,
                                            out IntPtr repo, out IntPtr err);
  [DllImport(Lib)] public static extern void mv_repo_free(IntPtr repo);
  [DllImport(Lib)]
  public static extern int mv_repo_decode_json(IntPtr repo, int record, out IntPtr json,
                                               out UIntPtr len, out IntPtr err);
}

class Failure : Exception {
  public Failure(string message) : base(message) {}
}

static class Consumer {
  static byte[] Utf8(string s) { return Encoding.UTF8.GetBytes(s); }
  static UIntPtr Len(byte[] b) { return new UIntPtr((ulong)b.Length); }

  // Copies `len` bytes the library owns; a NUL inside counts, as the length says.
  static byte[] Bytes(IntPtr p, UIntPtr len) {
    var b = new byte[checked((int)len.ToUInt64())];
    if (b.Length > 0) Marshal.Copy(p, b, 0, b.Length);
    return b;
  }

  // A NUL-terminated string of static storage, read as UTF-8.
  static string StaticText(IntPtr p) {
    int n = 0;
    while (Marshal.ReadByte(p, n) != 0) ++n;
    return Encoding.UTF8.GetString(Bytes(p, new UIntPtr((uint)n)));
  }

  static void Check(bool cond, string what) {
    if (!cond) throw new Failure("check failed: " + what);
  }

  // A call that must succeed: otherwise fails with the error's long form (the error is
  // left to the caller to free).
  static void Must(int status, IntPtr err, string what) {
    if (status == Native.MV_OK) return;
    UIntPtr len;
    string text = Encoding.UTF8.GetString(Bytes(Native.mv_error_long_form(err, out len), len));
    throw new Failure(what + " failed: " + StaticText(Native.mv_status_name(status)) + ": " + text);
  }

  static bool Same(byte[] a, byte[] b) {
    if (a.Length != b.Length) return false;
    for (int i = 0; i < a.Length; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  static int Main(string[] args) {
    if (args.Length != 3) {
      Console.Error.WriteLine("usage: Consumer.exe SCRATCH_DIR SAMPLE_DIR CHARGEN_JSON");
      return 2;
    }
    IntPtr options = IntPtr.Zero, writer = IntPtr.Zero, archive = IntPtr.Zero,
           iter = IntPtr.Zero, repo = IntPtr.Zero, payload = IntPtr.Zero, json = IntPtr.Zero,
           err = IntPtr.Zero;
    try {
      Check(StaticText(Native.mv_status_name(Native.MV_E_NOT_FOUND)) == "MV_E_NOT_FOUND",
            "mv_status_name(MV_E_NOT_FOUND)");

      // Two namespaces, one of them not ASCII, so that the labels prove the UTF-8 path.
      byte[] cell = Utf8("eor/cell"), cafe = Utf8("marrowvale/caf\u00e9");
      var random = new Random(7);
      var big = new byte[3000];
      random.NextBytes(big);
      var entries = new[] {
        new { Ns = cafe, Id = 2u, Type = 5u, Data = Utf8("d\u00e9j\u00e0 vu") },
        new { Ns = cell, Id = 9u, Type = 7u, Data = big },
        new { Ns = cell, Id = 1u, Type = 7u, Data = Utf8("cell payload 1") },
        new { Ns = cafe, Id = 1u, Type = 5u, Data = new byte[0] },
      };
      // The order a walk gives: labels by their bytes, then file ids.
      var walk = new[] { entries[2], entries[1], entries[3], entries[0] };

      Must(Native.mv_options_create(out options, out err), err, "mv_options_create");
      Must(Native.mv_options_set_u64(options, Native.MV_OPT_CHECKSUM, 1, out err), err,
           "mv_options_set_u64(MV_OPT_CHECKSUM)");
      Must(Native.mv_options_set_u64(options, Native.MV_OPT_OVERWRITE, 1, out err), err,
           "mv_options_set_u64(MV_OPT_OVERWRITE)");
      Must(Native.mv_writer_create(options, out writer, out err), err, "mv_writer_create");
      foreach (var e in entries)
        Must(Native.mv_writer_add(writer, e.Ns, Len(e.Ns), e.Id, e.Type, e.Data, Len(e.Data), 0,
                                  out err), err, "mv_writer_add");
      byte[] path = Utf8(Path.Combine(args[0], "csharp.mva"));
      Must(Native.mv_writer_write(writer, path, Len(path), out err), err, "mv_writer_write");

      Must(Native.mv_archive_open(path, Len(path), IntPtr.Zero, out archive, out err), err,
           "mv_archive_open");
      uint count;
      Must(Native.mv_archive_info(archive, IntPtr.Zero, out count, IntPtr.Zero, IntPtr.Zero,
                                  IntPtr.Zero, out err), err, "mv_archive_info");
      Check(count == entries.Length, "entry count " + count);

      Must(Native.mv_archive_iter_open(archive, null, UIntPtr.Zero, 0, out iter, out err), err,
           "mv_archive_iter_open");
      int listed = 0;
      for (;;) {
        int done;
        Must(Native.mv_iter_next(iter, out done, out err), err, "mv_iter_next");
        if (done != 0) break;
        Check(listed < walk.Length, "more entries than written");
        IntPtr label;
        UIntPtr labelLen;
        uint fileId, typeId, flags;
        ulong size;
        Must(Native.mv_iter_entry(iter, out label, out labelLen, out fileId, out typeId, out size,
                                  IntPtr.Zero, out flags, out err), err, "mv_iter_entry");
        var expected = walk[listed];
        Check(Same(Bytes(label, labelLen), expected.Ns), "label of entry " + listed);
        Check(Marshal.ReadByte(label, (int)labelLen.ToUInt64()) == 0, "label NUL-terminated");
        Check(fileId == expected.Id && typeId == expected.Type, "key of entry " + listed);
        Check(size == (ulong)expected.Data.Length, "size of entry " + listed);
        Check((flags & Native.MV_FLAG_CHECKSUM) != 0, "checksum flag of entry " + listed);
        Console.WriteLine("{0,-18} 0x{1:X8} {2,6}", Encoding.UTF8.GetString(Bytes(label, labelLen)),
                          fileId, size);
        ++listed;
      }
      Check(listed == walk.Length, "entries listed: " + listed);
      Native.mv_iter_free(iter);
      iter = IntPtr.Zero;

      // Into a caller's buffer: too small says what it needs; then the bytes.
      UIntPtr got;
      var small = new byte[16];
      Check(Native.mv_archive_read(archive, cell, Len(cell), 9, small, Len(small), out got,
                                   out err) == Native.MV_E_BUFFER_TOO_SMALL,
            "MV_E_BUFFER_TOO_SMALL for a small buffer");
      Check(got.ToUInt64() == (ulong)big.Length, "length needed");
      Native.mv_error_free(err);
      err = IntPtr.Zero;
      var buffer = new byte[4096];
      Must(Native.mv_archive_read(archive, cell, Len(cell), 9, buffer, Len(buffer), out got,
                                  out err), err, "mv_archive_read");
      var read = new byte[got.ToUInt64()];
      Array.Copy(buffer, read, read.Length);
      Check(Same(read, big), "payload read into a buffer");
      Must(Native.mv_archive_read_alloc(archive, cafe, Len(cafe), 2, out payload, out got,
                                        out err), err, "mv_archive_read_alloc");
      Check(Same(Bytes(payload, got), entries[0].Data), "payload read into a new buffer");
      Native.mv_free(payload);
      payload = IntPtr.Zero;

      // A missing key: its status, the error's, and the message naming the id.
      Check(Native.mv_archive_read_alloc(archive, cell, Len(cell), 0xDEAD, out payload, out got,
                                         out err) == Native.MV_E_NOT_FOUND,
            "MV_E_NOT_FOUND for a missing key");
      Check(payload == IntPtr.Zero, "no buffer on failure");
      Check(Native.mv_error_status(err) == Native.MV_E_NOT_FOUND, "status of the error");
      string message = Encoding.UTF8.GetString(Bytes(Native.mv_error_message(err, out got), got));
      Check(message == "File ID 0000DEAD not found in provider", "message: " + message);
      Native.mv_error_free(err);
      err = IntPtr.Zero;

      // The forged sample's character generator table, as `mva decode --json` prints it.
      byte[] sample = Utf8(args[1]);
      Must(Native.mv_repo_open_dir(sample, Len(sample), IntPtr.Zero, out repo, out err), err,
           "mv_repo_open_dir");
      Must(Native.mv_repo_decode_json(repo, Native.MV_RECORD_CHARGEN, out json, out got, out err),
           err, "mv_repo_decode_json");
      byte[] golden = File.ReadAllBytes(args[2]);
      Check(golden.Length > 0 && golden[golden.Length - 1] == (byte)'\n', "golden file");
      Array.Resize(ref golden, golden.Length - 1);
      Check(Same(Bytes(json, got), golden), "JSON of the character generator table");
      Check(Marshal.ReadByte(json, golden.Length) == 0, "JSON NUL-terminated");
    } catch (Failure f) {
      Console.Error.WriteLine("csharp consumer: " + f.Message);
      return 1;
    } finally {
      Native.mv_free(json);
      Native.mv_free(payload);
      Native.mv_repo_free(repo);
      Native.mv_iter_free(iter);
      Native.mv_archive_free(archive);
      Native.mv_writer_free(writer);
      Native.mv_options_free(options);
      Native.mv_error_free(err);
    }
    Console.WriteLine("csharp consumer: all checks passed");
    return 0;
  }
}
