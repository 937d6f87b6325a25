// Module objects: one per emulated component, created by a section init function and deleted by
// the destroy function that init registered. Constructors acquire (port handlers, callbacks,
// events, hot keys); destructors release.
#pragma once
class Section;

class Module_base {
public:
    explicit Module_base(Section* configuration) : m_configuration(configuration) {}
    virtual ~Module_base() = default;
    // Asks an existing module to take over a changed section's settings without being rebuilt.
    virtual bool ApplyChange(Section* /*changed*/) { return false; }

protected:
    Section* m_configuration;   // not owned
};
