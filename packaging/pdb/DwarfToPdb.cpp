// dwarf-to-pdb: writes the PDB a Windows debugger reads for a DLL that GCC built with
// DWARF, from the DWARF and the COFF symbol table of its debug file.
//
//   dwarf-to-pdb <image.dll> <image.debug> <out.pdb>
//
// GNU ld's own PDB holds public symbols only, so a debugger names an address inside a
// static function after the nearest global before it, and knows no lines. This one
// holds, besides those publics:
//   - a module per compile unit, with a procedure record (S_GPROC32 for external
//     functions, S_LPROC32 for static and anonymous-namespace ones) for every address
//     range of every function the DWARF describes, under its demangled name, and the
//     line table of each range;
//   - a module per object file (the symbol table's .file records) for the code the
//     DWARF leaves out (the runtime's libraries ship without it), one procedure per
//     symbol, reaching to the next symbol or described range;
//   - the section contributions and section headers through which a debugger finds the
//     module and the procedure of an address.
// The PDB keeps the GUID and age of the image's CodeView record, so a debugger takes it
// for the image's own. Type records are left out: the debugger names frames and lines,
// and the DWARF file remains the source of types and locals for GDB.
#include "llvm/ADT/StringExtras.h"
#include "llvm/BinaryFormat/COFF.h"
#include "llvm/DebugInfo/CodeView/CodeView.h"
#include "llvm/DebugInfo/CodeView/DebugChecksumsSubsection.h"
#include "llvm/DebugInfo/CodeView/DebugLinesSubsection.h"
#include "llvm/DebugInfo/CodeView/DebugStringTableSubsection.h"
#include "llvm/DebugInfo/CodeView/SymbolRecord.h"
#include "llvm/DebugInfo/CodeView/SymbolSerializer.h"
#include "llvm/DebugInfo/DWARF/DWARFContext.h"
#include "llvm/DebugInfo/MSF/MSFBuilder.h"
#include "llvm/DebugInfo/PDB/Native/DbiModuleDescriptorBuilder.h"
#include "llvm/DebugInfo/PDB/Native/DbiStreamBuilder.h"
#include "llvm/DebugInfo/PDB/Native/GSIStreamBuilder.h"
#include "llvm/DebugInfo/PDB/Native/InfoStreamBuilder.h"
#include "llvm/DebugInfo/PDB/Native/PDBFileBuilder.h"
#include "llvm/DebugInfo/PDB/Native/PDBStringTableBuilder.h"
#include "llvm/DebugInfo/PDB/Native/RawConstants.h"
#include "llvm/DebugInfo/PDB/Native/TpiStreamBuilder.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/Object/COFF.h"
#include "llvm/Support/Allocator.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

using namespace llvm;
using namespace llvm::codeview;
using namespace llvm::pdb;

namespace {

ExitOnError ExitOnErr("dwarf-to-pdb: ");

struct Range {
    uint64_t Begin = 0;  // virtual addresses
    uint64_t End = 0;
};

struct Function {
    uint64_t Begin = 0;
    uint64_t End = 0;
    std::string Name;
    bool External = false;
    // Line rows inside [Begin, End): address, line, file.
    struct Row {
        uint64_t Address;
        uint32_t Line;
        std::string File;
    };
    std::vector<Row> Rows;
};

struct Module {
    std::string Name;
    std::vector<Function> Functions;
};

struct Section {
    uint16_t Index;  // 1-based, as the PDB and the image count
    uint64_t Begin;
    uint64_t End;
    uint32_t Characteristics;
};

// The image's sections (those a debugger maps addresses through).
class Sections {
public:
    explicit Sections(const object::COFFObjectFile& Image) : ImageBase(Image.getImageBase()) {
        uint16_t I = 0;
        for (const object::SectionRef& S : Image.sections()) {
            const object::coff_section* H = Image.getCOFFSection(S);
            ++I;
            Headers.push_back(*H);
            List.push_back({I, ImageBase + H->VirtualAddress, ImageBase + H->VirtualAddress + H->VirtualSize,
                            H->Characteristics});
            Expected<StringRef> Contents = S.getContents();
            Bytes.push_back(Contents ? *Contents : StringRef());
            if (!Contents) consumeError(Contents.takeError());
        }
    }
    // Whether the function in [Begin, End) sets up an EBP frame (push ebp; mov ebp, esp)
    // near its start, as the debugger learns from the procedure's flags. GCC's shrink
    // wrapping may put an early exit before it.
    bool setsUpFrame(uint64_t Begin, uint64_t End) const {
        const Section* S = find(Begin);
        if (!S) return false;
        StringRef Code = Bytes[S->Index - 1].drop_front(Begin - S->Begin).take_front(std::min<uint64_t>(End - Begin, 32));
        return Code.contains("\x55\x89\xe5") || Code.contains("\x55\x8b\xec");
    }
    const Section* find(uint64_t Address) const {
        for (const Section& S : List)
            if (Address >= S.Begin && Address < S.End) return &S;
        return nullptr;
    }
    bool isCode(uint64_t Address) const {
        const Section* S = find(Address);
        return S && (S->Characteristics & COFF::IMAGE_SCN_MEM_EXECUTE);
    }
    std::vector<object::coff_section> Headers;
    std::vector<Section> List;
    std::vector<StringRef> Bytes;  // each section's contents in the image
    uint64_t ImageBase;
};

// The name a debugger shows: C++ names demangled, i386 C names without the leading
// underscore and stdcall's argument size (what the image's symbol table spells
// "_GetTickCount64@0" is GetTickCount64).
std::string displayName(StringRef Linkage, bool FromSymbolTable) {
    if (FromSymbolTable) {
        if (Linkage.startswith("__Z")) {
            // A stdcall C++ function carries its argument size too: "__Z...Pv@4.cold".
            std::string Name = Linkage.drop_front().str();
            size_t At = Name.rfind('@');
            if (At != std::string::npos) {
                size_t Digits = At + 1;
                while (Digits < Name.size() && isDigit(Name[Digits])) ++Digits;
                if (Digits > At + 1 && (Digits == Name.size() || Name[Digits] == '.')) Name.erase(At, Digits - At);
            }
            return demangle(Name);
        }
        if (Linkage.startswith("_")) {
            StringRef C = Linkage.drop_front();
            size_t At = C.rfind('@');
            if (At != StringRef::npos && At > 0 && At + 1 < C.size() &&
                all_of(C.drop_front(At + 1), isDigit))
                C = C.take_front(At);
            return C.str();
        }
        return Linkage.str();
    }
    if (Linkage.startswith("_Z")) return demangle(Linkage.str());
    return Linkage.str();
}

void addRows(DWARFContext& Dwarf, DWARFUnit& Unit, Function& F) {
    const DWARFDebugLine::LineTable* Table = Dwarf.getLineTableForUnit(&Unit);
    if (!Table) return;
    std::vector<uint32_t> Rows;
    if (!Table->lookupAddressRange({F.Begin, object::SectionedAddress::UndefSection}, F.End - F.Begin, Rows))
        return;
    const char* CompDir = Unit.getCompilationDir();
    std::map<uint64_t, std::string> FileNames;
    for (uint32_t R : Rows) {
        const DWARFDebugLine::Row& Row = Table->Rows[R];
        if (Row.EndSequence || Row.Line == 0 || Row.Address.Address < F.Begin || Row.Address.Address >= F.End)
            continue;
        auto It = FileNames.find(Row.File);
        if (It == FileNames.end()) {
            std::string Path;
            Table->getFileNameByIndex(Row.File, CompDir ? CompDir : "",
                                      DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, Path);
            It = FileNames.emplace(Row.File, Path).first;
        }
        if (It->second.empty()) continue;
        F.Rows.push_back({Row.Address.Address, Row.Line, It->second});
    }
    std::stable_sort(F.Rows.begin(), F.Rows.end(),
                     [](const Function::Row& A, const Function::Row& B) { return A.Address < B.Address; });
}

struct Symbol {
    uint64_t Address;
    std::string Name;
    bool External;
    std::string File;  // the object's .file record
};

std::vector<Symbol> symbolTable(const object::COFFObjectFile& Debug) {
    std::vector<Symbol> Symbols;
    std::string File;
    for (const object::SymbolRef& S : Debug.symbols()) {
        object::COFFSymbolRef C = Debug.getCOFFSymbol(S);
        if (C.isFileRecord()) {
            ArrayRef<uint8_t> Aux = Debug.getSymbolAuxData(C);
            File = std::string(reinterpret_cast<const char*>(Aux.data()), Aux.size());
            File = File.c_str();
            continue;
        }
        if (C.isSectionDefinition() || C.isAnyUndefined() || COFF::isReservedSectionNumber(C.getSectionNumber()))
            continue;
        Expected<StringRef> Name = Debug.getSymbolName(C);
        Expected<uint64_t> Address = S.getAddress();
        if (!Name || !Address) {
            consumeError(Name.takeError());
            consumeError(Address.takeError());
            continue;
        }
        if (Name->empty() || Name->startswith(".")) continue;
        Symbols.push_back({*Address, Name->str(), C.isExternal(), File});
    }
    std::stable_sort(Symbols.begin(), Symbols.end(),
                     [](const Symbol& A, const Symbol& B) { return A.Address < B.Address; });
    return Symbols;
}

// One module per compile unit, a function per address range of each subprogram with
// code in the image. Marks the ranges taken in Covered. A range that starts at a symbol
// takes the symbol's name: GCC's clones (".constprop.0", ".part.0", ".cold") are
// described under the function they were made from, but are functions of their own.
std::vector<Module> fromDwarf(DWARFContext& Dwarf, const Sections& Secs, std::vector<Range>& Covered,
                              const std::map<uint64_t, std::string>& SymbolAt) {
    std::vector<Module> Modules;
    for (const std::unique_ptr<DWARFUnit>& Unit : Dwarf.compile_units()) {
        Module M;
        DWARFDie UnitDie = Unit->getUnitDIE(false);
        M.Name = dwarf::toString(UnitDie.find(dwarf::DW_AT_name), "");
        for (const DWARFDebugInfoEntry& Entry : Unit->dies()) {
            DWARFDie Die(Unit.get(), &Entry);
            if (Die.getTag() != dwarf::DW_TAG_subprogram) continue;
            Expected<DWARFAddressRangesVector> Ranges = Die.getAddressRanges();
            if (!Ranges) {
                consumeError(Ranges.takeError());
                continue;
            }
            if (Ranges->empty()) continue;
            const char* Linkage = Die.getSubroutineName(DINameKind::LinkageName);
            if (!Linkage || !*Linkage) continue;
            bool External = false;
            if (Optional<DWARFFormValue> V = Die.findRecursively({dwarf::DW_AT_external}))
                External = V->getAsUnsignedConstant().getValueOr(0) != 0;
            for (const DWARFAddressRange& R : *Ranges) {
                // Ranges of code the linker dropped (discarded COMDAT copies) lie at 0.
                if (R.HighPC <= R.LowPC || !Secs.isCode(R.LowPC)) continue;
                Function F;
                F.Begin = R.LowPC;
                F.End = R.HighPC;
                auto Named = SymbolAt.find(R.LowPC);
                F.Name = Named != SymbolAt.end() ? displayName(Named->second, true) : displayName(Linkage, false);
                F.External = External;
                addRows(Dwarf, *Unit, F);
                Covered.push_back({F.Begin, F.End});
                M.Functions.push_back(std::move(F));
            }
        }
        if (!M.Functions.empty()) Modules.push_back(std::move(M));
    }
    return Modules;
}

// The code the DWARF leaves out: every symbol in code outside the described ranges,
// reaching to the next symbol, the next described range or its section's end. Its lines
// come from the line table of the compile unit around it, if any (at -g1 GCC leaves
// some functions undescribed, but not their lines).
std::vector<Module> fromSymbols(DWARFContext& Dwarf, const std::vector<Symbol>& Symbols, const Sections& Secs,
                                std::vector<Range> Covered) {
    std::sort(Covered.begin(), Covered.end(), [](const Range& A, const Range& B) { return A.Begin < B.Begin; });
    auto inCovered = [&](uint64_t A) {
        auto It = std::upper_bound(Covered.begin(), Covered.end(), A,
                                   [](uint64_t V, const Range& R) { return V < R.Begin; });
        return It != Covered.begin() && A < std::prev(It)->End;
    };
    auto nextCovered = [&](uint64_t A) {
        auto It = std::upper_bound(Covered.begin(), Covered.end(), A,
                                   [](uint64_t V, const Range& R) { return V < R.Begin; });
        return It == Covered.end() ? UINT64_MAX : It->Begin;
    };
    std::map<std::string, Module> ByFile;
    for (size_t I = 0; I < Symbols.size(); ++I) {
        const Symbol& S = Symbols[I];
        const Section* Sec = Secs.find(S.Address);
        if (!Sec || !(Sec->Characteristics & COFF::IMAGE_SCN_MEM_EXECUTE) || inCovered(S.Address)) continue;
        // Aliases at one address: the first (external first, as sorted) names it.
        if (I > 0 && Symbols[I - 1].Address == S.Address) continue;
        uint64_t End = Sec->End;
        for (size_t J = I + 1; J < Symbols.size(); ++J)
            if (Symbols[J].Address > S.Address) {
                End = std::min(End, Symbols[J].Address);
                break;
            }
        End = std::min(End, nextCovered(S.Address));
        if (End <= S.Address) continue;
        Module& M = ByFile[S.File.empty() ? std::string("* symbols *") : S.File];
        Function F;
        F.Begin = S.Address;
        F.End = End;
        F.Name = displayName(S.Name, true);
        F.External = S.External;
        if (DWARFCompileUnit* Unit = Dwarf.getCompileUnitForAddress(F.Begin)) addRows(Dwarf, *Unit, F);
        M.Functions.push_back(std::move(F));
    }
    std::vector<Module> Modules;
    for (auto& [File, M] : ByFile) {
        M.Name = File;
        Modules.push_back(std::move(M));
    }
    return Modules;
}

template <typename T> CVSymbol serialize(T& Record, BumpPtrAllocator& Alloc) {
    return SymbolSerializer::writeOneSymbol(Record, Alloc, CodeViewContainer::Pdb);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        errs() << "usage: dwarf-to-pdb <image.dll> <image.debug> <out.pdb>\n";
        return 2;
    }
    object::OwningBinary<object::Binary> ImageBin = ExitOnErr(object::createBinary(argv[1]));
    object::OwningBinary<object::Binary> DebugBin = ExitOnErr(object::createBinary(argv[2]));
    auto* Image = dyn_cast<object::COFFObjectFile>(ImageBin.getBinary());
    auto* Debug = dyn_cast<object::COFFObjectFile>(DebugBin.getBinary());
    if (!Image || !Debug) {
        errs() << "dwarf-to-pdb: both inputs must be PE images\n";
        return 1;
    }
    const DebugInfo* CodeView = nullptr;
    StringRef PdbName;
    ExitOnErr(Image->getDebugPDBInfo(CodeView, PdbName));
    if (!CodeView) {
        errs() << "dwarf-to-pdb: " << argv[1] << " has no CodeView record\n";
        return 1;
    }
    Sections Secs(*Image);
    if (Debug->getImageBase() != Secs.ImageBase) {
        errs() << "dwarf-to-pdb: " << argv[2] << " is not the debug file of " << argv[1] << "\n";
        return 1;
    }

    std::vector<Symbol> Symbols = symbolTable(*Debug);
    // The name of each address in code that symbols share: an external one's.
    std::map<uint64_t, std::string> SymbolAt;
    for (const Symbol& S : Symbols)
        if (Secs.isCode(S.Address)) {
            auto [It, New] = SymbolAt.emplace(S.Address, S.Name);
            if (!New && S.External) It->second = S.Name;
        }
    std::unique_ptr<DWARFContext> Dwarf = DWARFContext::create(*Debug);
    std::vector<Range> Covered;
    std::vector<Module> Modules = fromDwarf(*Dwarf, Secs, Covered, SymbolAt);
    std::vector<Module> Rest = fromSymbols(*Dwarf, Symbols, Secs, Covered);
    Modules.insert(Modules.end(), std::make_move_iterator(Rest.begin()), std::make_move_iterator(Rest.end()));

    BumpPtrAllocator Alloc;
    PDBFileBuilder Builder(Alloc);
    ExitOnErr(Builder.initialize(4096));
    for (uint32_t I = 0; I < kSpecialStreamCount; ++I) ExitOnErr(Builder.getMsfBuilder().addStream(0));

    GUID Guid;
    static_assert(sizeof(Guid.Guid) == sizeof(CodeView->PDB70.Signature), "GUID size");
    std::memcpy(Guid.Guid, CodeView->PDB70.Signature, sizeof(Guid.Guid));
    uint32_t Age = CodeView->PDB70.Age;
    InfoStreamBuilder& Info = Builder.getInfoBuilder();
    Info.setVersion(PdbImplVC70);
    Info.setHashPDBContentsToGUID(false);
    Info.setAge(Age);
    Info.setGuid(Guid);
    Info.setSignature(0);
    Info.addFeature(PdbRaw_FeatureSig::VC140);

    DbiStreamBuilder& Dbi = Builder.getDbiBuilder();
    Dbi.setAge(Age);
    Dbi.setVersionHeader(PdbDbiV70);
    Dbi.setMachineType(COFF::IMAGE_FILE_MACHINE_I386);
    Dbi.setBuildNumber(14, 11);
    Builder.getTpiBuilder().setVersionHeader(PdbTpiV80);
    Builder.getIpiBuilder().setVersionHeader(PdbTpiV80);

    auto Strings = std::make_shared<DebugStringTableSubsection>();
    size_t Procs = 0, Lines = 0;
    for (Module& M : Modules) {
        std::sort(M.Functions.begin(), M.Functions.end(),
                  [](const Function& A, const Function& B) { return A.Begin < B.Begin; });
        DbiModuleDescriptorBuilder& Mod = ExitOnErr(Dbi.addModuleInfo(M.Name));
        Mod.setObjFileName(M.Name);
        auto Checksums = std::make_shared<DebugChecksumsSubsection>(*Strings);
        std::set<std::string> Files;  // the module's source files, each given once
        std::vector<std::shared_ptr<DebugLinesSubsection>> LineSubsections;
        // Symbol records start after the stream's 4-byte signature.
        uint32_t Offset = 4;
        bool First = true;
        for (const Function& F : M.Functions) {
            const Section* Sec = Secs.find(F.Begin);
            uint32_t SecOffset = uint32_t(F.Begin - Sec->Begin);
            uint32_t Size = uint32_t(F.End - F.Begin);
            ProcSym Proc(F.External ? SymbolRecordKind::GlobalProcSym : SymbolRecordKind::ProcSym);
            Proc.CodeSize = Size;
            Proc.DbgEnd = Size;
            Proc.CodeOffset = SecOffset;
            Proc.Segment = Sec->Index;
            Proc.Flags = Secs.setsUpFrame(F.Begin, F.End) ? ProcSymFlags::HasFP : ProcSymFlags::None;
            Proc.Name = StringRef(F.Name);
            uint32_t ProcSize = serialize(Proc, Alloc).length();
            Proc.End = Offset + ProcSize;
            Mod.addSymbol(serialize(Proc, Alloc));
            ScopeEndSym End(SymbolRecordKind::ScopeEndSym);
            CVSymbol EndRecord = serialize(End, Alloc);
            Mod.addSymbol(EndRecord);
            Offset += ProcSize + EndRecord.length();
            ++Procs;

            SectionContrib SC{};
            SC.ISect = Sec->Index;
            SC.Off = SecOffset;
            SC.Size = Size;
            SC.Characteristics = Sec->Characteristics;
            SC.Imod = Mod.getModuleIndex();
            Dbi.addSectionContrib(SC);
            if (First) Mod.setFirstSectionContrib(SC);
            First = false;

            if (F.Rows.empty()) continue;
            auto LinesSS = std::make_shared<DebugLinesSubsection>(*Checksums, *Strings);
            LinesSS->setRelocationAddress(Sec->Index, SecOffset);
            LinesSS->setCodeSize(Size);
            std::string Current;
            uint32_t LastLine = 0;
            uint64_t LastAddress = UINT64_MAX;
            for (const Function::Row& R : F.Rows) {
                if (!Files.count(R.File)) {
                    Checksums->addChecksum(R.File, FileChecksumKind::None, {});
                    ExitOnErr(Dbi.addModuleSourceFile(Mod, R.File));
                    Files.insert(R.File);
                }
                if (R.File != Current) {
                    LinesSS->createBlock(R.File);
                    Current = R.File;
                    LastLine = 0;
                }
                // One row per address; several rows at one address keep the last.
                if (R.Address == LastAddress && R.Line == LastLine) continue;
                LinesSS->addLineInfo(uint32_t(R.Address - F.Begin), LineInfo(R.Line, R.Line, true));
                LastLine = R.Line;
                LastAddress = R.Address;
                ++Lines;
            }
            LineSubsections.push_back(LinesSS);
        }
        if (!LineSubsections.empty()) {
            Mod.addDebugSubsection(Checksums);
            for (auto& L : LineSubsections) Mod.addDebugSubsection(L);
        }
    }
    Builder.getStringTableBuilder().setStrings(*Strings);

    // The publics GNU ld wrote: every external symbol, functions marked as such.
    std::vector<BulkPublic> Publics;
    for (const Symbol& S : Symbols) {
        if (!S.External) continue;
        const Section* Sec = Secs.find(S.Address);
        if (!Sec) continue;
        BulkPublic P;
        P.Name = S.Name.c_str();
        P.NameLen = uint32_t(S.Name.size());
        P.Segment = Sec->Index;
        P.Offset = uint32_t(S.Address - Sec->Begin);
        if (Sec->Characteristics & COFF::IMAGE_SCN_MEM_EXECUTE) P.setFlags(PublicSymFlags::Function);
        Publics.push_back(P);
    }
    size_t PublicCount = Publics.size();
    Builder.getGsiBuilder().addPublicSymbols(std::move(Publics));

    Dbi.createSectionMap(Secs.Headers);
    ExitOnErr(Dbi.addDbgStream(DbgHeaderType::SectionHdr,
                               {reinterpret_cast<const uint8_t*>(Secs.Headers.data()),
                                Secs.Headers.size() * sizeof(object::coff_section)}));

    ExitOnErr(Builder.commit(argv[3], &Guid));
    outs() << "dwarf-to-pdb: " << argv[3] << ": " << Modules.size() << " modules, " << Procs << " procedures, "
           << Lines << " line rows, " << PublicCount << " publics\n";
    return 0;
}
