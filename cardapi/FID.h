// Identifiers of card files and security objects, as the token hands them to
// the card API. Each says how to reach its object: the DF to stand in (a path
// from the MF, or the current DF) and the file id or security-object id.
//
//   ShortFID            a file of the current DF, by its 16-bit id
//   BSOFID              a security object (PIN, key) of the current DF
//   PathFID             a file or DF by its path from the MF
//   StringFID           a DF by its name
//   MFFID               the MF
//   FidInCNSPathDFFID   a file inside a DF path, selected in one step
//   BSOInCNSPathDFFID   a security object inside a DF path
//   FIDInDFPathFID      a file inside a DF path, reached through its DF (the
//                       DF is selected first and stays current)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PathFID;

class IFID {
public:
    enum Kind { Short, BSO, Path, String, MF, FidInCNSPathDF, BSOInCNSPathDF, FIDInDFPath };

    virtual ~IFID() {}
    virtual Kind GetKind() const = 0;
    virtual IFID* Clone() const = 0;

    // The DF that holds the object, as a path from the MF; false when the
    // object lies in the current DF (ShortFID, BSOFID) or is itself a DF
    // reached otherwise (StringFID, MFFID).
    virtual bool DirPath(std::vector<uint16_t>& dir) const { return false; }
    // The 16-bit id of the file or security object inside its DF; 0 for
    // a DF named by name and for the MF.
    virtual uint16_t Id() const { return 0; }
    bool IsBSO() const { return GetKind() == BSO || GetKind() == BSOInCNSPathDF; }
};

class ShortFID : public IFID {
public:
    ShortFID(unsigned short id) : m_id(id) {}
    operator unsigned short() const { return m_id; }
    Kind GetKind() const override { return Short; }
    IFID* Clone() const override { return new ShortFID(*this); }
    uint16_t Id() const override { return m_id; }

private:
    uint16_t m_id;
};

class BSOFID : public IFID {
public:
    // class byte << 8 | reference (PINs: class 00).
    explicit BSOFID(unsigned short id) : m_id(id) {}
    Kind GetKind() const override { return BSO; }
    IFID* Clone() const override { return new BSOFID(*this); }
    uint16_t Id() const override { return m_id; }

private:
    uint16_t m_id;
};

class PathFID : public IFID {
public:
    // Path from the MF, the MF itself not included; not empty.
    explicit PathFID(std::vector<uint16_t> path) : m_path(std::move(path)) {}
    Kind GetKind() const override { return Path; }
    IFID* Clone() const override { return new PathFID(*this); }
    const std::vector<uint16_t>& Steps() const { return m_path; }
    bool DirPath(std::vector<uint16_t>& dir) const override
    {
        if (m_path.empty())
            return false;
        dir.assign(m_path.begin(), m_path.end() - 1);
        return true;
    }
    uint16_t Id() const override { return m_path.empty() ? 0 : m_path.back(); }

private:
    std::vector<uint16_t> m_path;
};

class StringFID : public IFID {
public:
    explicit StringFID(std::string name) : m_name(std::move(name)) {}
    Kind GetKind() const override { return String; }
    IFID* Clone() const override { return new StringFID(*this); }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
};

class MFFID : public IFID {
public:
    Kind GetKind() const override { return MF; }
    IFID* Clone() const override { return new MFFID(*this); }
};

// The three "inside a DF path" kinds share their shape.
class InDirFID : public IFID {
public:
    bool DirPath(std::vector<uint16_t>& dir) const override
    {
        dir = m_dir;
        return true;
    }
    uint16_t Id() const override { return m_id; }
    const std::vector<uint16_t>& Dir() const { return m_dir; }

protected:
    // The directory is copied; a null directory means the MF.
    InDirFID(const PathFID* directory, uint16_t id)
        : m_dir(directory ? directory->Steps() : std::vector<uint16_t>{}), m_id(id)
    {
    }
    InDirFID(std::vector<uint16_t> dir, uint16_t id) : m_dir(std::move(dir)), m_id(id) {}

private:
    std::vector<uint16_t> m_dir;
    uint16_t m_id;
};

class FidInCNSPathDFFID : public InDirFID {
public:
    FidInCNSPathDFFID(const PathFID* directory, uint16_t id) : InDirFID(directory, id) {}
    FidInCNSPathDFFID(std::vector<uint16_t> dir, uint16_t id) : InDirFID(std::move(dir), id) {}
    Kind GetKind() const override { return FidInCNSPathDF; }
    IFID* Clone() const override { return new FidInCNSPathDFFID(*this); }
};

class BSOInCNSPathDFFID : public InDirFID {
public:
    BSOInCNSPathDFFID(const PathFID* directory, uint16_t id) : InDirFID(directory, id) {}
    BSOInCNSPathDFFID(std::vector<uint16_t> dir, uint16_t id) : InDirFID(std::move(dir), id) {}
    Kind GetKind() const override { return BSOInCNSPathDF; }
    IFID* Clone() const override { return new BSOInCNSPathDFFID(*this); }
};

class FIDInDFPathFID : public InDirFID {
public:
    FIDInDFPathFID(const PathFID* directory, uint16_t id) : InDirFID(directory, id) {}
    FIDInDFPathFID(std::vector<uint16_t> dir, uint16_t id) : InDirFID(std::move(dir), id) {}
    Kind GetKind() const override { return FIDInDFPath; }
    IFID* Clone() const override { return new FIDInDFPathFID(*this); }
};
