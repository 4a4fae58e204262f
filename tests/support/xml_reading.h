// Reading a written document back with libxml2, for the tests and the fuzz target that check a
// document gives back exactly what was written.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

namespace asp::test {

// The attribute's value, "" when the element has none.
inline std::string attributeOf(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// The node's text content, CDATA sections joined as a parser reads them.
inline std::string contentOf(xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

// The element children of `parent`, in document order.
inline std::vector<xmlNode*> elementsIn(xmlNode* parent) {
  std::vector<xmlNode*> out;
  for (xmlNode* n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) out.push_back(n);
  }
  return out;
}

}  // namespace asp::test
