"""The symbol tables of 32-bit little-endian ELF files and of the archives
that hold them, read from the files themselves.

Every read is checked against the file's own size, so a truncated, garbage
or foreign file ends in one ElfError naming the file, never in a traceback
or a read of whatever size a damaged header claims.

    defined(path)     the defined symbols that nm lists, in table order
    symbols(path)     name -> Symbol of the same symbols
    values(path)      name -> value of the same symbols
    required(path, names)  the same, once each of `names` is found there
    value(path, name) the value of one of them
    undefined(path)   the names used but not defined
    members(path)     (member name, [Symbol]) for an ELF or each ELF in an
                      archive, every entry of the symbol table
"""
import collections
import os
import stat
import struct

Symbol = collections.namedtuple("Symbol", "name value size kind binding section code")

ELF_MAGIC = b"\x7fELF"
ARCHIVE_MAGIC = b"!<arch>\n"
ELF_HEADER = struct.Struct("<16sHHIIIIIHHHHHH")
SECTION_HEADER = struct.Struct("<IIIIIIIIII")
SYMBOL = struct.Struct("<IIIBBH")
ARCHIVE_HEADER = struct.Struct("16s12s6s6s8s10s2s")
SHT_SYMTAB = 2
SHF_EXECINSTR = 0x4
SHN_UNDEF = 0
SHN_LORESERVE = 0xFF00
STT_FUNC = 2
STT_SECTION = 3
STT_FILE = 4


class ElfError(Exception):
    """`path` (an archive member as archive(member)) could not be read for
    `reason`."""

    def __init__(self, path, reason):
        super().__init__(f"{path!r}: {reason}")
        self.path, self.reason = path, reason


class MissingSymbols(ElfError):
    """The file was read, but lacks the symbols `names`."""

    def __init__(self, path, names):
        super().__init__(path, "lacks " + ", ".join(names))
        self.names = names


class _Region:
    """A stretch of an open file (a whole ELF, or an archive member) that
    reads only inside itself."""

    def __init__(self, f, name, start, size):
        self.f, self.name, self.start, self.size = f, name, start, size

    def read(self, offset, size, what):
        if offset < 0 or size < 0 or offset + size > self.size:
            raise ElfError(self.name, f"{what} lies past the end of the file")
        self.f.seek(self.start + offset)
        data = self.f.read(size)
        if len(data) != size:
            raise ElfError(self.name, f"{what} lies past the end of the file")
        return data


def is_mapping_symbol(name):
    """ARM mapping symbols ($a, $t, $d and their $x.suffix forms) mark where
    code of each state and data begin; nm leaves them out."""
    return len(name) >= 2 and name[0] == "$" and name[1] in "atd" and (len(name) == 2 or name[2] == ".")


def _elf_symbols(region):
    if region.size < ELF_HEADER.size or region.read(0, 4, "the ELF header") != ELF_MAGIC:
        raise ElfError(region.name, "not an ELF file")
    ident, _, _, _, _, _, shoff, _, _, _, _, shentsize, shnum, _ = ELF_HEADER.unpack(
        region.read(0, ELF_HEADER.size, "the ELF header"))
    if ident[4] != 1 or ident[5] != 1:
        raise ElfError(region.name, "not a 32-bit little-endian ELF file")
    if shnum and shentsize < SECTION_HEADER.size:
        raise ElfError(region.name, f"section headers of {shentsize} bytes are too short")
    table = region.read(shoff, shnum * shentsize, "the section header table")
    sections = [SECTION_HEADER.unpack_from(table, i * shentsize) for i in range(shnum)]
    symtab = next((s for s in sections if s[1] == SHT_SYMTAB), None)
    if symtab is None:
        raise ElfError(region.name, "no symbol table")
    if symtab[6] >= len(sections):
        raise ElfError(region.name, "the symbol table names no string table")
    entries = region.read(symtab[4], symtab[5], "the symbol table")
    strtab = sections[symtab[6]]
    strings = region.read(strtab[4], strtab[5], "the symbol string table")
    found = []
    for at in range(SYMBOL.size, len(entries) - SYMBOL.size + 1, SYMBOL.size):
        name_at, value, size, info, _, section = SYMBOL.unpack_from(entries, at)
        end = strings.find(b"\0", name_at)
        if name_at >= len(strings) or end < 0:
            raise ElfError(region.name, "a symbol name lies outside the string table")
        code = section < min(len(sections), SHN_LORESERVE) and bool(sections[section][2] & SHF_EXECINSTR)
        found.append(Symbol(strings[name_at:end].decode(errors="replace"), value, size,
                            info & 0xF, info >> 4, section, code))
    return found


def _archive_members(f, path, size):
    """(member name, region) for every member that is not the archive's
    symbol index or long-name table."""
    archive = _Region(f, path, 0, size)
    long_names = b""
    at = len(ARCHIVE_MAGIC)
    while at < size:
        name, _, _, _, _, length, magic = ARCHIVE_HEADER.unpack(
            archive.read(at, ARCHIVE_HEADER.size, "a member header"))
        if magic != b"`\n" or not length.strip().isdigit():
            raise ElfError(path, f"damaged member header at offset {at}")
        length = int(length)
        data_at = at + ARCHIVE_HEADER.size
        name = name.decode(errors="replace").rstrip()
        if name == "//":
            long_names = archive.read(data_at, length, "the long-name table")
        elif name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            end = long_names.find(b"/\n", start)
            if end < 0:
                raise ElfError(path, "a member's long name lies outside the long-name table")
            yield long_names[start:end].decode(errors="replace"), _Region(f, None, data_at, length)
        elif name not in ("/", "/SYM64/"):
            yield name.rstrip("/"), _Region(f, None, data_at, length)
        at = data_at + length + (length & 1)


def members(path):
    """(member, symbols) for the ELF file at `path`, or for each ELF member
    of the archive at `path` (named path(member)), with every entry of the
    symbol table: mapping, section and file symbols and undefined ones too."""
    try:
        with open(path, "rb") as f:
            st = os.fstat(f.fileno())
            if not stat.S_ISREG(st.st_mode):
                raise ElfError(path, "not a regular file")
            if f.read(len(ARCHIVE_MAGIC)) == ARCHIVE_MAGIC:
                found = []
                for name, region in _archive_members(f, path, st.st_size):
                    region.name = f"{path}({name})"
                    found.append((region.name, _elf_symbols(region)))
                return found
            return [(path, _elf_symbols(_Region(f, path, 0, st.st_size)))]
    except OSError as e:
        raise ElfError(path, e.strerror or str(e))


def listed(symbol):
    """Whether nm lists the symbol among the defined ones."""
    return (symbol.section != SHN_UNDEF and symbol.kind not in (STT_SECTION, STT_FILE)
            and symbol.name and not is_mapping_symbol(symbol.name))


def defined(path):
    """The defined symbols of an ELF file or of every member of an archive,
    as nm lists them, in the order of the symbol tables."""
    return [s for _, found in members(path) for s in found if listed(s)]


def symbols(path):
    """name -> Symbol for defined(path). A name defined more than once
    (local symbols of several objects) keeps its last definition."""
    return {s.name: s for s in defined(path)}


def values(path):
    """name -> value of the defined symbols, as symbols() finds them."""
    return {name: s.value for name, s in symbols(path).items()}


def undefined(path):
    """Names that the ELF file or archive uses without defining them."""
    return sorted({s.name for _, found in members(path) for s in found
                   if s.section == SHN_UNDEF and s.name})


def required(path, names):
    """values(path), or MissingSymbols naming those of `names` that the file
    does not define."""
    table = values(path)
    missing = [name for name in names if name not in table]
    if missing:
        raise MissingSymbols(path, missing)
    return table


def value(path, name):
    """The value of one defined symbol."""
    return required(path, [name])[name]
