/*
 * Turns a property-list job file into a JobDefinition, or into a reason why it cannot be used.
 * ReadJobFile loads the dictionary and hands it to ParseJob, which resets the job, settles the
 * label, reads the optional keys through one getter per value type and then completes program and
 * arguments from each other. The first failure ends the parse with its message in error, and the
 * job may then be partly filled. After success the caller owns the property list; after a failed
 * parse it is already freed.
 */
#include "Core/Tools/Jobs/JobDefinition.h"

#include <cstdlib>

#include "Core/Shared/PlistPath.h"

namespace Jobs {

namespace {

bool GetString(plist_t node, std::string* value) {
    if (plist_get_node_type(node) != PLIST_STRING) return false;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    // The library allocates the text, so it is copied into value and then freed here.
    if (text == nullptr) return false;
    value->assign(text);
    free(text);
    return true;
}

bool GetBool(plist_t node, bool* value) {
    if (plist_get_node_type(node) != PLIST_BOOLEAN) return false;
    uint8_t flag = 0;
    plist_get_bool_val(node, &flag);
    *value = flag != 0;
    return true;
}

// One optional key; false when it is present with another type.
template <typename Getter, typename Value>
bool Optional(plist_t root, const char* key, Getter get, Value* value, const char* typeName, std::string* error) {
    plist_t node = plist_dict_get_item(root, key);
    // An absent key counts as success and leaves the default from JobDefinition in place.
    if (node == nullptr || get(node, value)) return true;
    *error = std::string(key) + " must be " + typeName;
    return false;
}

bool GetStringArray(plist_t node, std::vector<std::string>* values) {
    if (plist_get_node_type(node) != PLIST_ARRAY) return false;
    values->clear();
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        std::string item;
        // One item of another type refuses the whole array; the items before it stay in values.
        if (!GetString(plist_array_get_item(node, i), &item)) return false;
        values->push_back(item);
    }
    return true;
}

bool GetInterval(plist_t node, unsigned* value) {
    if (plist_get_node_type(node) != PLIST_UINT) return false;
    uint64_t number = 0;
    plist_get_uint_val(node, &number);
    // The limit also keeps the narrowing below lossless: 2147483647 is accepted, 2147483648 is
    // refused.
    if (number > 0x7fffffff) return false;  // negative numbers arrive here as huge ones
    *value = static_cast<unsigned>(number);
    return true;
}

bool GetStringDictionary(plist_t node, std::vector<std::pair<std::string, std::string>>* values) {
    if (plist_get_node_type(node) != PLIST_DICT) return false;
    values->clear();
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    bool ok = true;
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        // A null key marks the end of the dictionary. A value of the wrong type only clears ok and
        // the walk goes on, so each key and the iterator are freed on one path.
        if (key == nullptr) break;
        std::string value;
        if (GetString(item, &value)) {
            values->emplace_back(key, value);
        } else {
            ok = false;
        }
        free(key);
    }
    free(iter);
    return ok;
}

}  // namespace

// The label becomes part of file names: a "/" would lead out of the directory, a leading "." would
// hide the job from the listing, and a NUL would cut the path short. At 200 bytes, the longest
// suffix, ".source", makes 207, within the usual limit of 255.
bool IsValidLabel(const std::string& label) {
    return !label.empty() && label[0] != '.' && label.find('/') == std::string::npos &&
           label.find('\0') == std::string::npos && label.size() <= 200;
}

namespace {

// Fills job from a parsed job file; false with the reason when a required key is missing or a key has the wrong
// type.
bool ParseJob(plist_t root, JobDefinition* job, std::string* error) {
    *job = JobDefinition();
    plist_t label = plist_dict_get_item(root, "Label");
    if (label == nullptr || !GetString(label, &job->label)) {
        *error = "the job file has no Label string";
        return false;
    }
    if (!IsValidLabel(job->label)) {
        *error = "the label '" + job->label + "' cannot name a job";
        return false;
    }
    // The chain stops at the first key of a wrong type, so error names that one: a StartInterval
    // given as a string yields "StartInterval must be a number of seconds".
    if (!Optional(root, "Program", GetString, &job->program, "a string", error) ||
        !Optional(root, "ProgramArguments", GetStringArray, &job->arguments, "an array of strings", error) ||
        !Optional(root, "RunAtLoad", GetBool, &job->runAtLoad, "a Boolean", error) ||
        !Optional(root, "Disabled", GetBool, &job->disabled, "a Boolean", error) ||
        !Optional(root, "StartInterval", GetInterval, &job->startInterval, "a number of seconds", error) ||
        !Optional(root, "WorkingDirectory", GetString, &job->workingDirectory, "a string", error) ||
        !Optional(root, "StandardOutPath", GetString, &job->standardOutPath, "a string", error) ||
        !Optional(root, "StandardErrorPath", GetString, &job->standardErrorPath, "a string", error) ||
        !Optional(root, "EnvironmentVariables", GetStringDictionary, &job->environment, "a dictionary of strings",
                  error)) {
        return false;
    }
    // ProgramArguments { "sh", "-c", "x" } alone gives the program "sh"; Program "/bin/ls" alone
    // gives the arguments { "/bin/ls" }. With both present neither changes, so the first argument
    // may differ from the program.
    if (job->program.empty() && !job->arguments.empty()) job->program = job->arguments[0];
    if (job->arguments.empty() && !job->program.empty()) job->arguments.push_back(job->program);
    // Also reached when ProgramArguments is empty or starts with an empty string.
    if (job->program.empty()) {
        *error = "the job names no program (Program or ProgramArguments)";
        return false;
    }
    return true;
}

}  // namespace

bool ReadJobFile(const std::string& path, JobDefinition* job, plist_t* root, std::string* error) {
    bool readFailed = false;
    *root = PlistReadDictionary(path, &readFailed, error);
    if (readFailed) {
        *error = "cannot read the job file";
        return false;
    }
    if (*root == nullptr) return false;
    if (!ParseJob(*root, job, error)) {
        // Clearing root after the free leaves the caller no dangling pointer.
        plist_free(*root);
        *root = nullptr;
        return false;
    }
    return true;
}

}  // namespace Jobs
