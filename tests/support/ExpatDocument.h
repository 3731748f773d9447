// ExpatDocument: reads an XML document with expat for tests of the documents the program
// writes: whether it is well-formed, and the attributes of each element (the first
// element of a name wins), in UTF-8 as expat gives them. Header-only, for tests.
#pragma once
#include <expat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

struct ExpatDocument {
  bool wellFormed = false;
  std::string error;
  std::map<std::string, std::map<std::string, std::string>> elements;

  static ExpatDocument Parse(const std::string& bytes) {
    ExpatDocument doc;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &doc);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
      auto& elements = static_cast<ExpatDocument*>(data)->elements;
      if (elements.count(name) != 0) return;
      auto& out = elements[name];
      for (int i = 0; attributes[i] != nullptr; i += 2) out[attributes[i]] = attributes[i + 1];
    });
    doc.wellFormed = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
    if (!doc.wellFormed) doc.error = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return doc;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static ExpatDocument ParseFile(const std::string& path) { return Parse(ReadFile(path)); }

  std::string Attribute(const std::string& element, const std::string& name) const {
    auto e = elements.find(element);
    if (e == elements.end()) return "<no element>";
    auto a = e->second.find(name);
    return a == e->second.end() ? "<no attribute>" : a->second;
  }
};
