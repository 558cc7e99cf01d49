# The Windows (PowerShell) helper script, room "native": the native class: C#
# compiled on first use for what PowerShell cannot reach (job objects, memory,
# load, processor features, the parent process, hard links).
# Verbs: none of its own.
# Twin: none; the Unix helper reaches the same facts through the system's own
# tools.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# The native class: compiled on first use; Windows PowerShell keeps the built
# library next to the script (".native.<tag>.dll").

$script:NativeSource = @'
//-- YarvoNative source begin --
using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;

public static class YarvoNative
{
    [StructLayout(LayoutKind.Sequential)]
    public struct MEMORYSTATUSEX
    {
        public uint dwLength;
        public uint dwMemoryLoad;
        public ulong ullTotalPhys;
        public ulong ullAvailPhys;
        public ulong ullTotalPageFile;
        public ulong ullAvailPageFile;
        public ulong ullTotalVirtual;
        public ulong ullAvailVirtual;
        public ulong ullAvailExtendedVirtual;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct JOBOBJECT_BASIC_LIMIT_INFORMATION
    {
        public long PerProcessUserTimeLimit;
        public long PerJobUserTimeLimit;
        public uint LimitFlags;
        public UIntPtr MinimumWorkingSetSize;
        public UIntPtr MaximumWorkingSetSize;
        public uint ActiveProcessLimit;
        public UIntPtr Affinity;
        public uint PriorityClass;
        public uint SchedulingClass;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct IO_COUNTERS
    {
        public ulong ReadOperationCount;
        public ulong WriteOperationCount;
        public ulong OtherOperationCount;
        public ulong ReadTransferCount;
        public ulong WriteTransferCount;
        public ulong OtherTransferCount;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION
    {
        public JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
        public IO_COUNTERS IoInfo;
        public UIntPtr ProcessMemoryLimit;
        public UIntPtr JobMemoryLimit;
        public UIntPtr PeakProcessMemoryUsed;
        public UIntPtr PeakJobMemoryUsed;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct PROCESS_BASIC_INFORMATION
    {
        public IntPtr ExitStatus;
        public IntPtr PebBaseAddress;
        public UIntPtr AffinityMask;
        public IntPtr BasePriority;
        public UIntPtr UniqueProcessId;
        public UIntPtr InheritedFromUniqueProcessId;
    }

    const uint ES_CONTINUOUS = 0x80000000;
    const uint ES_SYSTEM_REQUIRED = 0x00000001;
    const uint JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;
    const int JobObjectExtendedLimitInformation = 9;

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern uint SetThreadExecutionState(uint esFlags);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool GlobalMemoryStatusEx(ref MEMORYSTATUSEX buffer);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool GetSystemTimes(out long idle, out long kernel, out long user);

    [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
    static extern bool CreateHardLinkW(string newName, string existing, IntPtr security);

    [DllImport("kernel32.dll")]
    static extern bool IsProcessorFeaturePresent(uint feature);

    [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
    static extern IntPtr CreateJobObjectW(IntPtr security, string name);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool SetInformationJobObject(IntPtr job, int infoClass, ref JOBOBJECT_EXTENDED_LIMIT_INFORMATION info, uint length);

    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool AssignProcessToJobObject(IntPtr job, IntPtr process);

    [DllImport("ntdll.dll")]
    static extern int NtQueryInformationProcess(IntPtr process, int infoClass, ref PROCESS_BASIC_INFORMATION info, int length, out int returned);

    public static bool IsWindows
    {
        get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
    }

    public static void KeepAwake(bool on)
    {
        uint flags = on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
        if (SetThreadExecutionState(flags) == 0) throw new Win32Exception(Marshal.GetLastWin32Error());
    }

    public static ulong[] Mem()
    {
        try
        {
            MEMORYSTATUSEX m = new MEMORYSTATUSEX();
            m.dwLength = (uint)Marshal.SizeOf(typeof(MEMORYSTATUSEX));
            if (!GlobalMemoryStatusEx(ref m)) return null;
            return new ulong[] { m.ullTotalPhys, m.ullAvailPhys };
        }
        catch (Exception) { return null; }
    }

    public static int Load(int ms)
    {
        try
        {
            long i1, k1, u1, i2, k2, u2;
            if (!GetSystemTimes(out i1, out k1, out u1)) return -1;
            Thread.Sleep(ms);
            if (!GetSystemTimes(out i2, out k2, out u2)) return -1;
            long total = (k2 - k1) + (u2 - u1);
            if (total <= 0) return -1;
            return (int)(100 * (total - (i2 - i1)) / total);
        }
        catch (Exception) { return -1; }
    }

    public static int ParentPid()
    {
        try
        {
            PROCESS_BASIC_INFORMATION pbi = new PROCESS_BASIC_INFORMATION();
            int got;
            IntPtr self = Process.GetCurrentProcess().Handle;
            if (NtQueryInformationProcess(self, 0, ref pbi, Marshal.SizeOf(typeof(PROCESS_BASIC_INFORMATION)), out got) != 0) return 0;
            return (int)pbi.InheritedFromUniqueProcessId.ToUInt64();
        }
        catch (Exception) { return 0; }
    }

    static void LinkOne(string from, string to)
    {
        if (!CreateHardLinkW(to, from, IntPtr.Zero))
        {
            throw new IOException("cannot link " + from + " (error " + Marshal.GetLastWin32Error() + ")");
        }
    }

    public static int LinkTree(string src, string dst)
    {
        Directory.CreateDirectory(dst);
        int n = 0;
        int cut = src.TrimEnd(Path.DirectorySeparatorChar).Length + 1;
        foreach (string d in Directory.GetDirectories(src, "*", SearchOption.AllDirectories))
        {
            Directory.CreateDirectory(Path.Combine(dst, d.Substring(cut)));
        }
        foreach (string f in Directory.GetFiles(src, "*", SearchOption.AllDirectories))
        {
            LinkOne(f, Path.Combine(dst, f.Substring(cut)));
            n++;
        }
        return n;
    }

    public static bool Feature(uint id)
    {
        try { return IsProcessorFeaturePresent(id); }
        catch (Exception) { return false; }
    }

    public static string[] FindMarkers(string path, string[] markers, long cap)
    {
        List<string> found = new List<string>();
        byte[][] pats = new byte[markers.Length][];
        bool[] seen = new bool[markers.Length];
        int longest = 0;
        for (int i = 0; i < markers.Length; i++)
        {
            pats[i] = System.Text.Encoding.ASCII.GetBytes(markers[i]);
            if (pats[i].Length > longest) longest = pats[i].Length;
        }
        int carryMax = longest > 0 ? longest - 1 : 0;
        const int block = 1 << 20;
        byte[] win = new byte[carryMax + block];
        int carry = 0;
        long done = 0;
        using (FileStream fs = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete))
        {
            while (done < cap && found.Count < markers.Length)
            {
                int want = (int)Math.Min((long)block, cap - done);
                int got = 0;
                while (got < want)
                {
                    int r = fs.Read(win, carry + got, want - got);
                    if (r <= 0) break;
                    got += r;
                }
                if (got == 0) break;
                done += got;
                int len = carry + got;
                for (int m = 0; m < pats.Length; m++)
                {
                    if (seen[m] || pats[m].Length == 0) continue;
                    if (IndexOf(win, len, pats[m]) >= 0) { seen[m] = true; found.Add(markers[m]); }
                }
                int keep = Math.Min(carryMax, len);
                Buffer.BlockCopy(win, len - keep, win, 0, keep);
                carry = keep;
                if (got < want) break;
            }
        }
        return found.ToArray();
    }

    static int IndexOf(byte[] hay, int len, byte[] pat)
    {
        int last = len - pat.Length;
        for (int i = 0; i <= last; i++)
        {
            if (hay[i] != pat[0]) continue;
            int j = 1;
            while (j < pat.Length && hay[i + j] == pat[j]) j++;
            if (j == pat.Length) return i;
        }
        return -1;
    }

    // Change times: NTFS moves a file's change time with every change of its
    // content or metadata, and no ordinary tool puts it back, so a job that
    // rewrote a file and restored its size and write time still shows. One
    // directory handle answers for every file in the directory (the same
    // directory entries the script's listing reads) instead of one open per
    // file.
    public static class DirTimes
    {
        const uint FILE_LIST_DIRECTORY = 0x0001;
        const uint FILE_SHARE_READ_WRITE_DELETE = 0x0007;
        const uint OPEN_EXISTING = 3;
        const uint FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
        const uint FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
        const uint FILE_ATTRIBUTE_DIRECTORY = 0x10;
        const int FileFullDirectoryInfo = 14;
        const int FileFullDirectoryRestartInfo = 15;
        const int ERROR_NO_MORE_FILES = 18;
        // FILE_FULL_DIR_INFO: where the fields read here lie in each entry.
        const int NextOffsetAt = 0;
        const int ChangeTimeAt = 32;
        const int AttributesAt = 56;
        const int NameLengthAt = 60;
        const int NameAt = 68;
        // DateTime ticks at 1601-01-01, where file times count from.
        const long FileTimeOrigin = 504911232000000000L;

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr CreateFileW(string name, uint access, uint share, IntPtr security, uint disposition, uint flags, IntPtr template);

        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool GetFileInformationByHandleEx(IntPtr file, int infoClass, IntPtr buffer, uint size);

        [DllImport("kernel32.dll", SetLastError = true)]
        static extern bool CloseHandle(IntPtr handle);

        // Read (dir): the change time of each file directly in dir, by name,
        // in UTC DateTime ticks; null when the directory cannot be read this
        // way. A file whose file system keeps no change time is left out.
        public static Dictionary<string, long> Read(string dir)
        {
            if (!IsWindows) return null;
            string path = dir;
            if (path.Length >= 248 && !path.StartsWith(@"\\")) path = @"\\?\" + Path.GetFullPath(path);
            IntPtr h = CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ_WRITE_DELETE, IntPtr.Zero, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, IntPtr.Zero);
            if (h == IntPtr.Zero || h == new IntPtr(-1)) return null;
            const int size = 65536;
            IntPtr buf = IntPtr.Zero;
            try
            {
                buf = Marshal.AllocHGlobal(size);
                byte[] bytes = new byte[size];
                Dictionary<string, long> times = new Dictionary<string, long>(StringComparer.Ordinal);
                int infoClass = FileFullDirectoryRestartInfo;
                while (true)
                {
                    if (!GetFileInformationByHandleEx(h, infoClass, buf, (uint)size))
                    {
                        return Marshal.GetLastWin32Error() == ERROR_NO_MORE_FILES ? times : null;
                    }
                    infoClass = FileFullDirectoryInfo;
                    Marshal.Copy(buf, bytes, 0, size);
                    if (!Parse(bytes, size, times)) return null;
                }
            }
            catch (Exception) { return null; }
            finally
            {
                if (buf != IntPtr.Zero) Marshal.FreeHGlobal(buf);
                CloseHandle(h);
            }
        }

        // Parse (buf, length, times): adds the files of one answer of
        // FILE_FULL_DIR_INFO entries (chained by their next-entry offsets)
        // to times; false when an entry runs past the answer.
        public static bool Parse(byte[] buf, int length, Dictionary<string, long> times)
        {
            int at = 0;
            while (true)
            {
                if (at < 0 || at + NameAt > length) return false;
                int next = BitConverter.ToInt32(buf, at + NextOffsetAt);
                long change = BitConverter.ToInt64(buf, at + ChangeTimeAt);
                uint attributes = BitConverter.ToUInt32(buf, at + AttributesAt);
                int nameLength = BitConverter.ToInt32(buf, at + NameLengthAt);
                if (nameLength < 0 || nameLength > length - at - NameAt) return false;
                if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && change > 0)
                {
                    times[System.Text.Encoding.Unicode.GetString(buf, at + NameAt, nameLength)] = change + FileTimeOrigin;
                }
                if (next <= 0) return true;
                at += next;
            }
        }
    }

    public static class JobTree
    {
        static IntPtr job = IntPtr.Zero;
        static readonly object gate = new object();

        public static bool Attach(Process p)
        {
            if (!IsWindows) return false;
            try
            {
                lock (gate)
                {
                    if (job == IntPtr.Zero)
                    {
                        IntPtr h = CreateJobObjectW(IntPtr.Zero, null);
                        if (h == IntPtr.Zero) return false;
                        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = new JOBOBJECT_EXTENDED_LIMIT_INFORMATION();
                        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
                        uint size = (uint)Marshal.SizeOf(typeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION));
                        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, ref info, size)) return false;
                        job = h;
                    }
                    return AssignProcessToJobObject(job, p.Handle);
                }
            }
            catch (Exception) { return false; }
        }
    }

    public class Tee
    {
        readonly Stream src;
        readonly Stream dst;
        readonly int cap;
        readonly MemoryStream head = new MemoryStream();
        Thread thread;

        public Tee(Stream src, Stream dst, int cap)
        {
            this.src = src;
            this.dst = dst;
            this.cap = cap;
        }

        public void Start()
        {
            thread = new Thread(Copy);
            thread.IsBackground = true;
            thread.Start();
        }

        void Copy()
        {
            byte[] buf = new byte[16384];
            try
            {
                int n;
                while ((n = src.Read(buf, 0, buf.Length)) > 0)
                {
                    lock (head)
                    {
                        int room = cap - (int)head.Length;
                        if (room > 0) head.Write(buf, 0, Math.Min(room, n));
                    }
                    dst.Write(buf, 0, n);
                    dst.Flush();
                }
            }
            catch (IOException) { }
            catch (ObjectDisposedException) { }
        }

        public void Join()
        {
            if (thread != null) thread.Join();
        }

        public byte[] Snapshot()
        {
            lock (head) { return head.ToArray(); }
        }
    }
}
//-- YarvoNative source end --
'@

$script:NativeLoaded = $false

function Load-Native {
  if ($script:NativeLoaded) { return }
  if (([System.Management.Automation.PSTypeName]'YarvoNative').Type) { $script:NativeLoaded = $true; return }
  if ($PSVersionTable.PSVersion.Major -lt 6 -and -not [string]::IsNullOrEmpty($script:ScriptPath)) {
    $sha = [Security.Cryptography.SHA256]::Create()
    $d = $sha.ComputeHash($script:Utf8.GetBytes($script:NativeSource))
    $sha.Dispose()
    $tag = [BitConverter]::ToString($d, 0, 4).Replace('-', '').ToLowerInvariant()
    $dir = [IO.Path]::GetDirectoryName($script:ScriptPath)
    $lib = P $dir ([IO.Path]::GetFileNameWithoutExtension($script:ScriptPath) + '.native.' + $tag + '.dll')
    if (-not (Test-IsFile $lib)) {
      $tmp = "$lib.$PID.tmp"
      try {
        Add-Type -TypeDefinition $script:NativeSource -OutputAssembly $tmp -OutputType Library
        if (Test-IsFile $lib) { [IO.File]::Delete($tmp) } else { [IO.File]::Move($tmp, $lib) }
      } catch {
        try { [IO.File]::Delete($tmp) } catch { }
      }
    }
    if (Test-IsFile $lib) {
      try {
        Add-Type -Path $lib
        $script:NativeLoaded = $true
        return
      } catch {
        try { [IO.File]::Delete($lib) } catch { }
      }
    }
  }
  Add-Type -TypeDefinition $script:NativeSource
  $script:NativeLoaded = $true
}

# Link-Tree SRC DST: DST as a hard-link copy of SRC. Off Windows one `cp -al`
# does it without compiling the native class.
function Link-Tree([string]$Src, [string]$Dst) {
  if (-not $script:OnWindows) {
    $cp = Resolve-Program 'cp'
    $r = Invoke-Native $cp @('-al', '--', $Src, $Dst) $null
    if ($r.Code -ne 0) { throw "cannot link $Src (cp exited $($r.Code))" }
    return
  }
  Load-Native
  [void][YarvoNative]::LinkTree($Src, $Dst)
}
