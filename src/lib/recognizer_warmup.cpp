#include "lib/recognizer_warmup.hpp"

#include "stt/engine.hpp"
#include "stt/model_manager.hpp"

namespace talvo::lib {

namespace {

class LocalRecognizerWarmup final : public RecognizerWarmup {
public:
    LocalRecognizerWarmup(std::filesystem::path library_file, std::filesystem::path check_program)
        : library_file_(std::move(library_file)), check_program_(std::move(check_program)) {}

    std::optional<std::filesystem::path> model_path(const std::filesystem::path& models_dir,
                                                    std::string_view model_id) override {
        return stt::model_path(models_dir, model_id);
    }

    Result<std::shared_ptr<stt::SttEngine>> create_engine(const WarmupEngineConfig& config) override {
        return stt::SttEngine::create(engine_config(config));
    }

    Result<void> check_model(const WarmupEngineConfig& config) override {
        const stt::SttEngineConfig engine = engine_config(config);
        if (!engine.check) return {};
        return stt::check_recognizer_model(engine, *engine.check);
    }

private:
    stt::SttEngineConfig engine_config(const WarmupEngineConfig& config) const {
        stt::SttEngineConfig engine;
        engine.model_id = config.model_id;
        engine.language = config.language;
        engine.model_path = config.model_path.string();
        engine.tokens_path = config.tokens_path.string();
        engine.encoder_path = config.encoder_path.string();
        engine.decoder_path = config.decoder_path.string();
        engine.library_file = library_file_;
        if (!check_program_.empty()) engine.check = stt::ModelCheck{check_program_, stt::model_check_record(config.models_dir)};
        return engine;
    }

    std::filesystem::path library_file_;
    std::filesystem::path check_program_;
};

}  // namespace

std::shared_ptr<RecognizerWarmup> make_recognizer_warmup(std::filesystem::path library_file,
                                                         std::filesystem::path check_program) {
    return std::make_shared<LocalRecognizerWarmup>(std::move(library_file), std::move(check_program));
}

}  // namespace talvo::lib
